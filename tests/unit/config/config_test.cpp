#include "config/config.h"
#include "common/files.h"
#include "common/json.h"
#include "common/version.h"
#include "config/relay_config.h"
#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmaro::config {
namespace {

class LoadConfigTest : public ::testing::Test {
 protected:
  common::Result<Config> Load(const std::string& text) {
    std::string path = dir_.File("config.json");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return LoadConfig(path);
  }

  testsupport::TempDir dir_;
};

TEST_F(LoadConfigTest, EmptyObjectGivesDefaultsAndDerivedAddresses) {
  auto cfg = Load("{}");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->DataDir, "data");
  EXPECT_EQ(cfg->CMNDSoap.Listen, "127.0.0.1:8080");
  EXPECT_EQ(cfg->CMNDSoap.CMNDIp, "10.130.0.2");
  EXPECT_EQ(cfg->CMNDSoap.CMNDPort, "8443");
  EXPECT_EQ(cfg->CMNDSoap.CMNDUsername, "admin");
  EXPECT_EQ(cfg->CMNDSoap.CMNDPassword, "");
  EXPECT_EQ(cfg->CMNDSoap.CMNDCAFile, "");
  EXPECT_EQ(cfg->CheckinAdmin.Listen, "127.0.0.1:5000");
  EXPECT_EQ(cfg->CheckinAdmin.APIKey, "");
  EXPECT_TRUE(cfg->CheckinAdmin.FailOnMissingMapping);
  EXPECT_FALSE(cfg->CheckinAdmin.AutoCreateMapping);
  EXPECT_EQ(cfg->CheckinAdmin.LogRetentionDays, 7);
  EXPECT_FALSE(cfg->CheckinAdmin.Debug);
  EXPECT_EQ(cfg->Mewsconn.Listen, "127.0.0.1:5001");
  EXPECT_EQ(cfg->Mewsconn.MewsPlatformAddress, "https://api.mews.com");
  EXPECT_EQ(cfg->Mewsconn.MewsClientName, "Velmaro " + std::string(common::kVersion));
  EXPECT_TRUE(cfg->Mewsconn.MewsServiceIDs.empty());
  EXPECT_EQ(cfg->Mewsconn.APIKey, "");
  EXPECT_EQ(cfg->Mewsconn.MewsCAFile, "");
  EXPECT_EQ(cfg->Mewsconn.ReconcileIntervalSeconds, 300);

  EXPECT_EQ(cfg->CheckinAdminCMNDApiURL, "http://127.0.0.1:8080/cmnd-api.php");
  EXPECT_EQ(cfg->MewsconnCheckinAdminURL, "http://127.0.0.1:5000");
  EXPECT_EQ(cfg->MewsconnCheckinAdminAPIKey, "");
  EXPECT_EQ(cfg->CheckinAdminMewsconnURL, "http://127.0.0.1:5001");
  EXPECT_EQ(cfg->MappingsFile(), "data/room_mappings.json");
  EXPECT_EQ(cfg->ActivityFile(), "data/activity.json");
  EXPECT_EQ(cfg->StateFilePath(), "data/cmnd-room-state.json");
  EXPECT_EQ(cfg->SyncedStateFile(), "data/synced_state.json");
}

TEST_F(LoadConfigTest, FullFileSetsEveryKeyAndDerivesFromIt) {
  auto cfg = Load(R"({
    "data_dir": "/var/lib/velmaro/",
    "cmnd_soap": {"listen": "127.0.0.1:18080", "cmnd_ip": "192.0.2.7", "cmnd_port": "9443",
                  "cmnd_username": "tv", "cmnd_password": "pw", "cmnd_ca_file": "ca.pem"},
    "checkin_admin": {"listen": "127.0.0.1:15000", "api_key": "k1", "fail_on_missing_mapping": false,
                      "auto_create_mapping": true, "log_retention_days": 30, "debug": true},
    "mewsconn": {"listen": "127.0.0.1:15001", "mews_platform_address": "https://127.0.0.1:1",
                 "mews_client_token": "ct", "mews_access_token": "at", "mews_client_name": "Hotel",
                 "mews_webhook_secret": "ws", "api_key": "k2", "mews_ca_file": "mews-ca.pem",
                 "reconcile_interval_seconds": 0}
  })");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->DataDir, "/var/lib/velmaro");
  EXPECT_EQ(cfg->CMNDSoap.CMNDIp, "192.0.2.7");
  EXPECT_EQ(cfg->CMNDSoap.CMNDPort, "9443");
  EXPECT_EQ(cfg->CMNDSoap.CMNDUsername, "tv");
  EXPECT_EQ(cfg->CMNDSoap.CMNDPassword, "pw");
  EXPECT_EQ(cfg->CMNDSoap.CMNDCAFile, "ca.pem");
  EXPECT_EQ(cfg->CheckinAdmin.APIKey, "k1");
  EXPECT_FALSE(cfg->CheckinAdmin.FailOnMissingMapping);
  EXPECT_TRUE(cfg->CheckinAdmin.AutoCreateMapping);
  EXPECT_EQ(cfg->CheckinAdmin.LogRetentionDays, 30);
  EXPECT_TRUE(cfg->CheckinAdmin.Debug);
  EXPECT_EQ(cfg->Mewsconn.MewsPlatformAddress, "https://127.0.0.1:1");
  EXPECT_EQ(cfg->Mewsconn.MewsClientToken, "ct");
  EXPECT_EQ(cfg->Mewsconn.MewsAccessToken, "at");
  EXPECT_EQ(cfg->Mewsconn.MewsClientName, "Hotel");
  EXPECT_EQ(cfg->Mewsconn.MewsWebhookSecret, "ws");
  EXPECT_EQ(cfg->Mewsconn.APIKey, "k2");
  EXPECT_EQ(cfg->Mewsconn.MewsCAFile, "mews-ca.pem");
  EXPECT_EQ(cfg->Mewsconn.ReconcileIntervalSeconds, 0);
  EXPECT_EQ(cfg->CheckinAdminCMNDApiURL, "http://127.0.0.1:18080/cmnd-api.php");
  EXPECT_EQ(cfg->MewsconnCheckinAdminURL, "http://127.0.0.1:15000");
  EXPECT_EQ(cfg->MewsconnCheckinAdminAPIKey, "k1");
  EXPECT_EQ(cfg->CheckinAdminMewsconnURL, "http://127.0.0.1:15001");
  EXPECT_EQ(cfg->MappingsFile(), "/var/lib/velmaro/room_mappings.json");
}

TEST_F(LoadConfigTest, SectionWithOnlyListenKeepsItsOtherDefaults) {
  auto cfg = Load(R"({"cmnd_soap": {"listen": "0.0.0.0:9000"}})");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->CMNDSoap.Listen, "0.0.0.0:9000");
  EXPECT_EQ(cfg->CMNDSoap.CMNDIp, "10.130.0.2");
  EXPECT_EQ(cfg->CMNDSoap.CMNDUsername, "admin");
  EXPECT_EQ(cfg->CheckinAdminCMNDApiURL, "http://127.0.0.1:9000/cmnd-api.php");  // called on loopback
}

TEST_F(LoadConfigTest, KeysMatchWithoutRegardToCaseAndExactSpellingWins) {
  struct Case {
    const char* name;
    const char* text;
    const char* listen;
  } const kCases[] = {
      {"upper-case section and key", R"({"CMND_SOAP": {"LISTEN": "127.0.0.1:1"}})", "127.0.0.1:1"},
      {"mixed case", R"({"Cmnd_Soap": {"Listen": "127.0.0.1:2"}})", "127.0.0.1:2"},
      {"exact key wins when it comes first", R"({"cmnd_soap": {"listen": "127.0.0.1:3", "LISTEN": "x"}})",
       "127.0.0.1:3"},
      {"exact key wins when it comes last", R"({"cmnd_soap": {"Listen": "x", "listen": "127.0.0.1:4"}})",
       "127.0.0.1:4"},
      {"exact section wins", R"({"CMND_SOAP": {"listen": "x"}, "cmnd_soap": {"listen": "127.0.0.1:5"}})",
       "127.0.0.1:5"},
      {"unknown keys ignored", R"({"cmnd_soap": {"listen": "127.0.0.1:7", "colour": 3}, "extra": [1]})", "127.0.0.1:7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(c.text);
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(cfg->CMNDSoap.Listen, c.listen);
  }

  auto folded = Load(
      "{\"chec\xE2\x84\xAAin_admin\": {\"api_\xE2\x84\xAA"
      "ey\": \"folded\"}}");
  ASSERT_TRUE(folded) << folded.error().message;
  EXPECT_EQ(folded->CheckinAdmin.APIKey, "folded");
}

TEST_F(LoadConfigTest, NullKeepsTheDefault) {
  auto cfg = Load(R"({"data_dir": null, "cmnd_soap": null, "checkin_admin": {"log_retention_days": null,
                      "fail_on_missing_mapping": null, "listen": null}})");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->DataDir, "data");
  EXPECT_EQ(cfg->CMNDSoap.Listen, "127.0.0.1:8080");
  EXPECT_EQ(cfg->CheckinAdmin.LogRetentionDays, 7);
  EXPECT_TRUE(cfg->CheckinAdmin.FailOnMissingMapping);
  EXPECT_EQ(cfg->CheckinAdmin.Listen, "127.0.0.1:5000");
}

TEST_F(LoadConfigTest, IntegerRetentionAcceptsWholeInt64Range) {
  struct Case {
    const char* text;
    int64_t want;
  } const kCases[] = {
      {"0", 0}, {"-3", -3}, {"-0", 0}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto cfg = Load(std::string(R"({"checkin_admin": {"log_retention_days": )") + c.text + "}}");
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(cfg->CheckinAdmin.LogRetentionDays, c.want);
  }
}

TEST_F(LoadConfigTest, MalformedOrMistypedFileIsAParseError) {
  struct Case {
    const char* name;
    const char* text;
  } const kCases[] = {
      {"empty file", ""},
      {"only blanks", "  \n"},
      {"array at top", "[]"},
      {"string at top", R"("config")"},
      {"null at top", "null"},
      {"trailing text", R"({} x)"},
      {"second object", R"({}{})"},
      {"unterminated", R"({"data_dir": "x")"},
      {"comment", "{} // note"},
      {"number for text key", R"({"cmnd_soap": {"cmnd_port": 8443}})"},
      {"number for data_dir", R"({"data_dir": 5})"},
      {"text for bool", R"({"checkin_admin": {"debug": "true"}})"},
      {"number for bool", R"({"checkin_admin": {"auto_create_mapping": 1}})"},
      {"quoted integer", R"({"checkin_admin": {"log_retention_days": "7"}})"},
      {"fraction", R"({"checkin_admin": {"log_retention_days": 7.5}})"},
      {"integral fraction", R"({"checkin_admin": {"log_retention_days": 7.0}})"},
      {"exponent", R"({"checkin_admin": {"log_retention_days": 1e2}})"},
      {"beyond int64", R"({"checkin_admin": {"log_retention_days": 9223372036854775808}})"},
      {"bool for integer", R"({"checkin_admin": {"log_retention_days": true}})"},
      {"section is text", R"({"mewsconn": "127.0.0.1:5001"})"},
      {"section is list", R"({"checkin_admin": []})"},
      {"wrong type behind a case-folded key", R"({"MEWSCONN": {"Api_Key": 12}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(c.text);
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().message.starts_with("parse config file: ")) << cfg.error().message;
    EXPECT_GT(cfg.error().message.size(), std::string("parse config file: ").size());
  }
}

// A wrong-typed password once showed up in the start-up error: the text names
// the key, both types and the place, never the value.
TEST_F(LoadConfigTest, TypeErrorNamesKeyTypesAndPlace) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } const kCases[] = {
      {"fraction for an integer", R"({"checkin_admin": {"log_retention_days": 7.5}})",
       R"(cannot unmarshal number into "checkin_admin.log_retention_days" of type int64 at line 1, column 42)"},
      {"number for a password", "{\n  \"cmnd_soap\": {\n    \"cmnd_password\": 482913\n  }\n}",
       R"(cannot unmarshal number into "cmnd_soap.cmnd_password" of type string at line 3, column 22)"},
      {"bool for a key, exact spelling wins over folded", R"({"mewsconn": {"Api_Key": "ok", "api_key": true}})",
       R"(cannot unmarshal boolean into "mewsconn.api_key" of type string at line 1, column 43)"},
      {"folded spelling", "{\"CHECKIN_ADMIN\":\n\t{\"Api_Key\": [\"k\"]}}",
       R"(cannot unmarshal array into "checkin_admin.api_key" of type string at line 2, column 14)"},
      {"repeated key: the last one counts", R"({"data_dir": "d", "data_dir": 5})",
       R"(cannot unmarshal number into "data_dir" of type string at line 1, column 31)"},
      {"brace inside an earlier string", R"({"data_dir": "{[\"", "checkin_admin": {"debug": "yes"}})",
       R"(cannot unmarshal string into "checkin_admin.debug" of type bool at line 1, column 49)"},
      {"section not an object", R"({"mewsconn": "k-2291"})",
       R"(cannot unmarshal string into "mewsconn" of type object at line 1, column 14)"},
      {"not an object, after a byte-order mark", "\xEF\xBB\xBF\n  [1]",
       R"(cannot unmarshal array into "config" of type object at line 2, column 3)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(c.text);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message, "parse config file: " + c.want);
  }
}

TEST_F(LoadConfigTest, BrokenTrustFilesAreNamed) {
  const std::string fixtures = VELMARO_FIXTURES_DIR;
  const std::string empty = dir_.File("empty.pem");
  std::ofstream(empty).flush();
  struct Case {
    const char* name;
    std::string cmndCA;
    std::string mewsCA;
    std::string want;  // empty: accepted
  } const kCases[] = {
      {"none named", "", "", ""},
      {"certificates", fixtures + "/ca.pem", fixtures + "/server.pem", ""},
      {"missing", dir_.File("absent.pem"), "",
       "cmnd_soap.cmnd_ca_file: open " + dir_.File("absent.pem") + ": No such file or directory"},
      {"a directory", dir_.Path(), "", "cmnd_soap.cmnd_ca_file: read " + dir_.Path() + ": Is a directory"},
      {"empty", empty, "", "cmnd_soap.cmnd_ca_file: " + empty + " holds no certificate"},
      {"a key, no certificate", fixtures + "/ca.key", "",
       "cmnd_soap.cmnd_ca_file: " + fixtures + "/ca.key holds no certificate"},
      {"the connector's file", fixtures + "/ca.pem", empty,
       "mewsconn.mews_ca_file: " + empty + " holds no certificate"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.CMNDSoap.CMNDCAFile = c.cmndCA;
    cfg.Mewsconn.MewsCAFile = c.mewsCA;
    auto checked = CheckTrustFiles(cfg);
    EXPECT_EQ(checked ? "" : checked.error().message, c.want);
  }
}

// A port a listener cannot bind, and a CMND port no server has, are refused
// at load, so --check-config refuses them too.
TEST_F(LoadConfigTest, PortsAreOneTo65535) {
  struct Case {
    const char* file;
    std::string want;  // empty: accepted
  } const kCases[] = {
      {R"({"cmnd_soap": {"listen": "127.0.0.1:65535", "cmnd_port": "1"}})", ""},
      {R"({"mewsconn": {"listen": ":5001"}})", ""},
      {R"({"cmnd_soap": {"listen": "127.0.0.1:99999"}})", R"(cmnd_soap.listen: invalid port "99999" (1 to 65535))"},
      {R"({"checkin_admin": {"listen": "127.0.0.1:0"}})", R"(checkin_admin.listen: invalid port "0" (1 to 65535))"},
      {R"({"mewsconn": {"listen": "127.0.0.1"}})", "mewsconn.listen: 127.0.0.1 is not host:port"},
      {R"({"cmnd_soap": {"cmnd_port": "70000"}})", R"(cmnd_soap.cmnd_port: invalid port "70000" (1 to 65535))"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    auto cfg = Load(c.file);
    EXPECT_EQ(cfg ? "" : cfg.error().message, c.want);
  }
}

// Keys no setting reads are loaded past with one warning each, naming the
// nearest known key in the same section; known keys in any case are known.
TEST_F(LoadConfigTest, UnknownKeysAreNamedWithTheNearestKnownOne) {
  auto cfg = Load(R"({"Data_Dir": "d", "datadir": "x", "mewsconn": {"reconcile_intervall_seconds": 5,
      "Listen": "127.0.0.1:5001", "webhook_relay": {"adress": "https://relay.example.com"}},
      "cmnd_soap": {"cmnd_pasword": "p"}, "checkin": {}})");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->Mewsconn.ReconcileIntervalSeconds, 300);
  EXPECT_EQ(
      cfg->UnknownKeys,
      (std::vector<std::string>{
          R"(WARNING: unknown key "datadir" is ignored (did you mean "data_dir"?))",
          R"(WARNING: unknown key "checkin" is ignored (did you mean "checkin_admin"?))",
          R"(WARNING: unknown key "cmnd_soap.cmnd_pasword" is ignored (did you mean "cmnd_soap.cmnd_password"?))",
          R"(WARNING: unknown key "mewsconn.reconcile_intervall_seconds" is ignored (did you mean "mewsconn.reconcile_interval_seconds"?))",
          R"(WARNING: unknown key "mewsconn.webhook_relay.adress" is ignored (did you mean "mewsconn.webhook_relay.address"?))",
      }));
  auto clean = Load(R"({"data_dir": "d", "mewsconn": {"webhook_relay": null}})");
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->UnknownKeys.empty());
}

// The Mews tokens travel with every request: never over plain HTTP beyond
// this machine.
TEST_F(LoadConfigTest, MewsPlatformAddressMustKeepTheTokensEncrypted) {
  struct Case {
    const char* address;
    bool ok;
    std::string kept;
  };
  const Case kCases[] = {
      {"https://api.mews.com", true, "https://api.mews.com"},
      {"https://api.mews.com/", true, "https://api.mews.com"},
      {"http://127.0.0.1:8443", true, "http://127.0.0.1:8443"},
      {"http://localhost/", true, "http://localhost"},
      {"http://[::1]:9000", true, "http://[::1]:9000"},
      {"http://api.mews.com", false, ""},
      {"http://127.0.0.1.evil.example", false, ""},
      {"api.mews.com", false, ""},
      {"ftp://api.mews.com", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    auto cfg = Load(R"({"mewsconn":{"mews_platform_address":")" + std::string(c.address) + R"("}})");
    ASSERT_TRUE(cfg) << cfg.error().message;
    auto checked = CheckMewsPlatformAddress(*cfg);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(cfg->Mewsconn.MewsPlatformAddress, c.kept);
    } else {
      EXPECT_TRUE(checked.error().message.starts_with("mewsconn.mews_platform_address: "));
    }
  }
}

TEST_F(LoadConfigTest, AllowedOriginsAreListsOfText) {
  auto cfg = Load(
      R"({"cmnd_soap": {"allowed_origins": ["https://pms.example.com"]}, "checkin_admin": {"allowed_origins": null}})");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->CMNDSoap.AllowedOrigins, std::vector<std::string>{"https://pms.example.com"});
  EXPECT_TRUE(cfg->CheckinAdmin.AllowedOrigins.empty());
  EXPECT_TRUE(cfg->Mewsconn.AllowedOrigins.empty());
  for (const char* text : {R"({"mewsconn": {"allowed_origins": "https://pms.example.com"}})",
                           R"({"mewsconn": {"allowed_origins": ["https://a.example", 1]}})"}) {
    SCOPED_TRACE(text);
    auto bad = Load(text);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("\"mewsconn.allowed_origins"), std::string::npos) << bad.error().message;
  }
}

TEST_F(LoadConfigTest, DerivedKeysInTheFileHaveNoEffect) {
  auto cfg = Load(R"({"CheckinAdminCMNDApiURL": "http://10.0.0.1/evil", "MewsconnCheckinAdminAPIKey": "x",
                      "checkin_admin": {"api_key": "real", "MewsconnCheckinAdminURL": "http://10.0.0.1"},
                      "mewsconn": {"CheckinAdminMewsconnURL": "http://10.0.0.1"}})");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->CheckinAdminCMNDApiURL, "http://127.0.0.1:8080/cmnd-api.php");
  EXPECT_EQ(cfg->MewsconnCheckinAdminURL, "http://127.0.0.1:5000");
  EXPECT_EQ(cfg->MewsconnCheckinAdminAPIKey, "real");
  EXPECT_EQ(cfg->CheckinAdminMewsconnURL, "http://127.0.0.1:5001");
}

// The services call each other on loopback, also when one listens on every
// interface: "http://:5000" is no address at all, and 0.0.0.0 cannot be
// connected to on every system.
TEST_F(LoadConfigTest, ServicesOnEveryInterfaceAreCalledOnLoopback) {
  struct Case {
    const char* listen;
    const char* called;
  } const kCases[] = {
      {":5000", "http://127.0.0.1:5000"},          {"0.0.0.0:5000", "http://127.0.0.1:5000"},
      {"[::]:5000", "http://[::1]:5000"},          {"[::1]:5000", "http://[::1]:5000"},
      {"192.0.2.4:5000", "http://192.0.2.4:5000"}, {"localhost:5000", "http://localhost:5000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.listen);
    const std::string listen = std::string("{\"listen\": \"") + c.listen + "\"}";
    auto cfg =
        Load(R"({"cmnd_soap": )" + listen + R"(, "checkin_admin": )" + listen + R"(, "mewsconn": )" + listen + "}");
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(cfg->CheckinAdminCMNDApiURL, std::string(c.called) + "/cmnd-api.php");
    EXPECT_EQ(cfg->MewsconnGatewayRoomStatusURL, std::string(c.called) + "/cmnd-room-status.php");
    EXPECT_EQ(cfg->MewsconnCheckinAdminURL, c.called);
    EXPECT_EQ(cfg->CheckinAdminMewsconnURL, c.called);
  }
}

// The connector may forward to another check-in admin on this machine (a
// relay in front of it), never off the machine: its key goes with every
// forward.
TEST_F(LoadConfigTest, ForwardAddressStaysOnThisMachine) {
  struct Case {
    const char* address;
    const char* called;  // nullptr: refused
  } const kCases[] = {
      {"127.0.0.1:6000", "http://127.0.0.1:6000"},
      {"127.9.9.9:6000", "http://127.9.9.9:6000"},
      {"localhost:6000", "http://localhost:6000"},
      {"[::1]:6000", "http://[::1]:6000"},
      {"", "http://127.0.0.1:5000"},
      {"10.0.0.1:6000", nullptr},
      {"admin.example.com:6000", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:http", nullptr},
      {"http://127.0.0.1:6000", nullptr},
      {"127.0.0.1.example.com:6000", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    auto cfg = Load(std::string(R"({"mewsconn": {"checkin_admin_address": ")") + c.address + "\"}}");
    if (c.called == nullptr) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message.rfind(std::string("mewsconn.checkin_admin_address: ") + c.address, 0), 0u)
          << cfg.error().message;
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(cfg->MewsconnCheckinAdminURL, c.called);
    EXPECT_EQ(cfg->CheckinAdminMewsconnURL, "http://127.0.0.1:5001");  // the admin's own calls are unchanged
  }
}

TEST_F(LoadConfigTest, WebhookRelayKeepsItsKeyEncryptedAndNeedsOne) {
  struct Case {
    const char* name;
    const char* relay;       // the webhook_relay object
    const char* address;     // as taken; nullptr: refused
    const char* errorStart;  // when refused
  } const kCases[] = {
      {"absent", "null", "", nullptr},
      {"https with a trailing slash", R"({"address": "https://relay.example.com/", "key": "k"})",
       "https://relay.example.com", nullptr},
      {"http on loopback", R"({"address": "http://127.0.0.1:8090", "key": "k", "wait_seconds": 5})",
       "http://127.0.0.1:8090", nullptr},
      {"http elsewhere", R"({"address": "http://relay.example.com", "key": "k"})", nullptr,
       "mewsconn.webhook_relay.address: http://relay.example.com would send the relay key unencrypted"},
      {"no scheme", R"({"address": "relay.example.com", "key": "k"})", nullptr,
       "mewsconn.webhook_relay.address: relay.example.com is not an https:// address"},
      {"no key", R"({"address": "https://relay.example.com"})", nullptr, "mewsconn.webhook_relay.key is empty"},
      {"wait beyond the relay's", R"({"address": "https://relay.example.com", "key": "k", "wait_seconds": 26})",
       nullptr, "mewsconn.webhook_relay.wait_seconds: 26 is not 1 to 25"},
      {"a key of the wrong type", R"({"address": "https://relay.example.com", "key": 7})", nullptr,
       "parse config file: cannot unmarshal number into \"mewsconn.webhook_relay.key\" of type string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(std::string(R"({"mewsconn": {"webhook_relay": )") + c.relay + "}}");
    if (c.address == nullptr) {
      ASSERT_FALSE(cfg);
      EXPECT_TRUE(cfg.error().message.starts_with(c.errorStart)) << cfg.error().message;
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(cfg->Mewsconn.WebhookRelay.Address, c.address);
  }
}

class LoadRelayConfigTest : public ::testing::Test {
 protected:
  common::Result<RelayConfig> Load(const std::string& text) {
    std::string path = dir_.File("relay.json");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return LoadRelayConfig(path);
  }

  testsupport::TempDir dir_;
};

TEST_F(LoadRelayConfigTest, DefaultsAndHotels) {
  auto cfg = Load(R"({"webhook_token": "t", "Hotels": [{"enterprise_id": "3f2504e0-4f89", "key": "ka", "name": "A"},
                                                        {"Enterprise_Id": "B_2", "key": "kb"}]})");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->Listen, "127.0.0.1:8090");
  EXPECT_EQ(cfg->NATSServers, std::vector<std::string>{"nats://127.0.0.1:4222"});
  EXPECT_EQ(cfg->Stream, "VELMARO_MEWS");
  EXPECT_EQ(cfg->Replicas, 1);
  EXPECT_EQ(cfg->RetentionDays, 7);
  EXPECT_EQ(cfg->DuplicateWindowSeconds, 120);
  EXPECT_EQ(cfg->AckWaitSeconds, 30);
  ASSERT_EQ(cfg->Hotels.size(), 2u);
  EXPECT_EQ(cfg->Hotels[0].EnterpriseID, "3f2504e0-4f89");
  EXPECT_EQ(cfg->Hotels[0].Name, "A");
  EXPECT_EQ(cfg->Hotels[1].EnterpriseID, "B_2");
  EXPECT_EQ(cfg->Hotels[1].Key, "kb");
}

TEST_F(LoadRelayConfigTest, UnknownKeysAndListenPort) {
  auto cfg =
      Load(R"({"webhook_token": "t", "streem": "S", "hotels": [{"enterprise_id": "e1", "key": "k", "nmae": "A"}]})");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->UnknownKeys,
            (std::vector<std::string>{
                R"(WARNING: unknown key "streem" is ignored (did you mean "stream"?))",
                R"(WARNING: unknown key "hotels[0].nmae" is ignored (did you mean "hotels[0].name"?))"}));
  auto port = Load(R"({"webhook_token": "t", "listen": "0.0.0.0:65536"})");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message, R"(listen: invalid port "65536" (1 to 65535))");
}

TEST_F(LoadRelayConfigTest, RefusesWhatWouldOpenOrBreakTheRelay) {
  struct Case {
    const char* name;
    std::string body;  // the members after "webhook_token"
    const char* errorStart;
  } const kCases[] = {
      {"no token", R"("webhook_token": "")", "webhook_token is empty"},
      {"an id with subject tokens", R"("hotels": [{"enterprise_id": "a.>", "key": "k"}])",
       "hotels[0].enterprise_id: not an EnterpriseId"},
      {"an id with a blank", R"("hotels": [{"enterprise_id": "a b", "key": "k"}])",
       "hotels[0].enterprise_id: not an EnterpriseId"},
      {"an empty id", R"("hotels": [{"key": "k"}])", "hotels[0].enterprise_id: not an EnterpriseId"},
      {"a hotel twice", R"("hotels": [{"enterprise_id": "a", "key": "k1"}, {"enterprise_id": "a", "key": "k2"}])",
       "hotels[1].enterprise_id: a is listed twice"},
      {"no key", R"("hotels": [{"enterprise_id": "a"}])", "hotels[0].key is empty"},
      {"a key shared", R"("hotels": [{"enterprise_id": "a", "key": "k"}, {"enterprise_id": "b", "key": "k"}])",
       "hotels[1].key is the key of another hotel"},
      {"hotels not a list", R"("hotels": {"enterprise_id": "a"})",
       "parse config file: cannot unmarshal object into \"hotels\" of type []object"},
      {"a hotel not an object", R"("hotels": ["a"])",
       "parse config file: cannot unmarshal string into \"hotels[0]\" of type object"},
      {"a key of the wrong type", R"("hotels": [{"enterprise_id": "a", "key": 1}])",
       "parse config file: cannot unmarshal number into \"hotels[0].key\" of type string"},
      {"no NATS server", R"("nats_servers": [])", "nats_servers is empty"},
      {"a stream name with a dot", R"("stream": "A.B")", "stream: \"A.B\" is not a stream name"},
      {"no replicas", R"("replicas": 0)", "replicas: 0 is not 1 to 5"},
      {"no retention", R"("retention_days": 0)", "retention_days: 0 is not 1 to 3650"},
      {"a negative duplicate window", R"("duplicate_window_seconds": -1)", "duplicate_window_seconds: -1"},
      {"no ack wait", R"("ack_wait_seconds": 0)", "ack_wait_seconds: 0 is not 1 to 3600"},
      {"half of TLS", R"("tls_cert_file": "cert.pem")", "tls_cert_file and tls_key_file"},
      {"the metrics key the webhook's", R"("metrics_key": "t")", "metrics_key is the webhook_token"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        c.body.starts_with("\"webhook_token\"") ? "{" + c.body + "}" : R"({"webhook_token": "t", )" + c.body + "}";
    auto cfg = Load(text);
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().message.starts_with(c.errorStart)) << cfg.error().message;
  }
}

// The shipped example holds the defaults; it loads once its secrets are filled in.
TEST_F(LoadRelayConfigTest, ExampleHoldsTheDefaults) {
  auto text = common::ReadFile(VELMARO_EXAMPLE_RELAY_CONFIG);
  ASSERT_TRUE(text);
  auto example = Load(*text);
  ASSERT_FALSE(example);
  EXPECT_TRUE(example.error().message.starts_with("webhook_token is empty")) << example.error().message;
  auto json = common::ParseJSON(*text);
  ASSERT_TRUE(json);
  (*json)["webhook_token"] = "t";
  (*json)["hotels"][0]["key"] = "k";
  auto filled = Load(json->dump());
  ASSERT_TRUE(filled) << filled.error().message;
  const RelayConfig defaults;
  EXPECT_EQ(filled->Listen, defaults.Listen);
  EXPECT_EQ(filled->NATSServers, defaults.NATSServers);
  EXPECT_EQ(filled->Stream, defaults.Stream);
  EXPECT_EQ(filled->Replicas, defaults.Replicas);
  EXPECT_EQ(filled->RetentionDays, defaults.RetentionDays);
  EXPECT_EQ(filled->DuplicateWindowSeconds, defaults.DuplicateWindowSeconds);
  EXPECT_EQ(filled->AckWaitSeconds, defaults.AckWaitSeconds);
  EXPECT_EQ(filled->TLSCertFile, defaults.TLSCertFile);
}

TEST(RelayConfigTest, NATSServersAreShownWithoutTheirPasswords) {
  EXPECT_EQ(ShownNATSServer("nats://relay:s3cret@10.0.0.5:4222"), "nats://***@10.0.0.5:4222");
  EXPECT_EQ(ShownNATSServer("nats://127.0.0.1:4222"), "nats://127.0.0.1:4222");
  EXPECT_EQ(ShownNATSServer("tls://user@host:4222"), "tls://***@host:4222");
}

TEST_F(LoadConfigTest, DataDirIsCleaned) {
  struct Case {
    const char* in;
    const char* want;
  } const kCases[] = {
      {"data/", "data"}, {"./data", "data"}, {"", "."}, {"data//x/./y/../z", "data/x/z"}, {"/var/lib/", "/var/lib"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto cfg = Load(std::string(R"({"data_dir": ")") + c.in + "\"}");
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(cfg->DataDir, c.want);
  }
  auto cwd = Load(R"({"data_dir": ""})");
  ASSERT_TRUE(cwd);
  EXPECT_EQ(cwd->MappingsFile(), "room_mappings.json");
}

TEST_F(LoadConfigTest, UnreadableFileIsAReadError) {
  auto missing = LoadConfig(dir_.File("absent.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("read config file: ")) << missing.error().message;

  auto directory = LoadConfig(dir_.Path());
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().message.starts_with("read config file: ")) << directory.error().message;
}

// The shipped example must stay in step with the defaults it documents.
TEST_F(LoadConfigTest, ExampleConfigHoldsTheDefaults) {
  auto example = LoadConfig(VELMARO_EXAMPLE_CONFIG);
  ASSERT_TRUE(example) << example.error().message;
  auto defaults = Load("{}");
  ASSERT_TRUE(defaults);
  auto fields = [](const Config& c) {
    return std::vector<std::string>{c.DataDir,
                                    c.CMNDSoap.Listen,
                                    c.CMNDSoap.CMNDIp,
                                    c.CMNDSoap.CMNDPort,
                                    c.CMNDSoap.CMNDUsername,
                                    c.CMNDSoap.CMNDPassword,
                                    c.CMNDSoap.CMNDCAFile,
                                    c.CheckinAdmin.Listen,
                                    c.CheckinAdmin.APIKey,
                                    std::to_string(c.CheckinAdmin.FailOnMissingMapping),
                                    std::to_string(c.CheckinAdmin.AutoCreateMapping),
                                    std::to_string(c.CheckinAdmin.LogRetentionDays),
                                    std::to_string(c.CheckinAdmin.Debug),
                                    c.Mewsconn.Listen,
                                    c.Mewsconn.MewsPlatformAddress,
                                    c.Mewsconn.MewsClientToken,
                                    c.Mewsconn.MewsAccessToken,
                                    c.Mewsconn.MewsClientName,
                                    c.Mewsconn.MewsWebhookSecret,
                                    c.Mewsconn.APIKey};
  };
  EXPECT_EQ(fields(*example), fields(*defaults));
}

}  // namespace
}  // namespace velmaro::config
