// The report of --check-config: listen addresses judged, warnings, and no
// secret in any line.

#include "app/check_config.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmaro::app {
namespace {

TEST(CheckConfigTest, ListensBeyondLoopback) {
  struct Case {
    const char* listen;
    bool beyond;
  } const kCases[] = {
      {"127.0.0.1:8080", false}, {"127.1.2.3:80", false}, {"localhost:5000", false}, {"[::1]:5001", false},
      {":5001", true},           {"0.0.0.0:5000", true},  {"[::]:5000", true},       {"192.168.1.10:8080", true},
      {"hotel-gw:8080", true},   {"1270.0.0.1:80", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.listen);
    EXPECT_EQ(ListensBeyondLoopback(c.listen), c.beyond);
  }
}

// A configuration with every key and secret set and all listeners on loopback.
config::Config safeConfig() {
  config::Config cfg;
  cfg.CMNDSoap.CMNDPassword = "pw-cmnd-1";
  cfg.CheckinAdmin.APIKey = "key-admin-2";
  cfg.Mewsconn.APIKey = "key-conn-3";
  cfg.Mewsconn.MewsWebhookSecret = "hook-4";
  cfg.Mewsconn.MewsClientToken = "client-5";
  cfg.Mewsconn.MewsAccessToken = "access-6";
  return cfg;
}

TEST(CheckConfigTest, Warnings) {
  struct Case {
    const char* name;
    void (*change)(config::Config&);
    std::vector<std::string> starts;  // the warnings' beginnings, in order
  } const kCases[] = {
      {"safe", [](config::Config&) {}, {}},
      {"empty admin key",
       [](config::Config& c) { c.CheckinAdmin.APIKey.clear(); },
       {"WARNING: checkin_admin.api_key is empty"}},
      {"empty connector key",
       [](config::Config& c) { c.Mewsconn.APIKey.clear(); },
       {"WARNING: mewsconn.api_key is empty"}},
      {"empty webhook secret",
       [](config::Config& c) { c.Mewsconn.MewsWebhookSecret.clear(); },
       {"WARNING: mewsconn.mews_webhook_secret is empty"}},
      {"gateway on every interface",
       [](config::Config& c) { c.CMNDSoap.Listen = ":8080"; },
       {"WARNING: cmnd_soap.listen :8080 is reachable from other machines and cmnd_soap.allowed_origins is empty"}},
      {"admin on the LAN with origins",
       [](config::Config& c) {
         c.CheckinAdmin.Listen = "192.168.1.5:5000";
         c.CheckinAdmin.AllowedOrigins = {"https://pms.example.com"};
       },
       {}},
      {"everything unsafe",
       [](config::Config& c) {
         c = config::Config{};
         c.Mewsconn.Listen = "0.0.0.0:5001";
       },
       {"WARNING: checkin_admin.api_key", "WARNING: mewsconn.api_key", "WARNING: mewsconn.mews_webhook_secret",
        "WARNING: mewsconn.listen 0.0.0.0:5001"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = safeConfig();
    c.change(cfg);
    auto lines = ConfigWarnings(cfg);
    ASSERT_EQ(lines.size(), c.starts.size()) << testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.starts[i])) << lines[i];
  }
}

TEST(CheckConfigTest, DescriptionShowsWhetherSecretsAreSetNeverTheirValues) {
  config::Config cfg = safeConfig();
  cfg.Mewsconn.MewsAccessToken.clear();
  std::string all;
  for (const auto& line : DescribeConfig(cfg)) all += line + "\n";
  for (const char* secret : {"pw-cmnd-1", "key-admin-2", "key-conn-3", "hook-4", "client-5"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
  }
  for (const char* shown : {"cmnd-soap: listens on 127.0.0.1:8080\n", "https://10.130.0.2:8443", "(password set)",
                            "(api_key set)", "mews_access_token empty", "mews_client_token set",
                            "mewsconn: calls the Mews platform at https://api.mews.com"}) {
    EXPECT_NE(all.find(shown), std::string::npos) << shown << " not in\n" << all;
  }
}

TEST(CheckConfigTest, AHotelFetchingFromARelayShowsWhereWithoutItsKey) {
  config::Config cfg = safeConfig();
  auto without = DescribeConfig(cfg);
  cfg.Mewsconn.WebhookRelay = {
      .Address = "https://relay.example.com", .Key = "relay-key-10", .CAFile = "", .WaitSeconds = 25};
  auto with = DescribeConfig(cfg);
  ASSERT_EQ(with.size(), without.size() + 1);
  EXPECT_EQ(with.back(),
            "mewsconn: fetches its webhooks from the relay at https://relay.example.com (key set), trust file: none");
}

// What a start would meet making the data directory, found without making
// anything; relative paths come back absolute.
TEST(CheckConfigTest, DataDirThatCannotBeMade) {
  testsupport::TempDir dir;
  const std::string file = dir.Path() + "/plain";
  std::ofstream(file) << "x";
  struct Case {
    std::string path;
    std::optional<std::string> want;
  } const kCases[] = {
      {dir.Path(), std::nullopt},
      {dir.Path() + "/new/deeper", std::nullopt},
      {file, "mkdir " + file + ": not a directory"},
      {file + "/data", "mkdir " + file + "/data: Not a directory"},
      {file + "/data/more", "mkdir " + file + "/data: Not a directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DataDirProblem(c.path), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/new"));
  EXPECT_EQ(ResolvedPath("/var/lib/velmaro/./data/"), "/var/lib/velmaro/data");
  EXPECT_EQ(ResolvedPath("data"), (std::filesystem::current_path() / "data").string());
}

TEST(CheckConfigTest, RelayDescriptionHidesKeysTokensAndNATSPasswords) {
  config::RelayConfig cfg;
  cfg.WebhookToken = "token-7";
  cfg.NATSServers = {"nats://relay:pass-8@10.0.0.5:4222"};
  cfg.Hotels = {{"ent-1", "key-9", "Hotel One"}};
  std::string all;
  for (const auto& line : DescribeRelayConfig(cfg)) all += line + "\n";
  for (const char* secret : {"token-7", "pass-8", "key-9"}) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  EXPECT_NE(all.find("webhook_token set"), std::string::npos) << all;
  EXPECT_NE(all.find("hotel Hotel One (EnterpriseId ent-1, key set)"), std::string::npos) << all;
  EXPECT_NE(all.find("nats://***@10.0.0.5:4222"), std::string::npos) << all;

  EXPECT_TRUE(RelayConfigWarnings(cfg).empty());
  cfg.Listen = "0.0.0.0:443";
  cfg.Hotels.clear();
  EXPECT_EQ(RelayConfigWarnings(cfg).size(), 2u);
  cfg.TLSCertFile = "cert.pem";
  EXPECT_EQ(RelayConfigWarnings(cfg).size(), 1u);
}

}  // namespace
}  // namespace velmaro::app
