// The configuration's secrets never leave velmaro: not in its output, not in
// its data files, not in a page or a reply, even when a peer fails and the
// error paths log what went wrong.
#include <filesystem>
#include <string>
#include <vector>

#include "road_process.h"

#include <gtest/gtest.h>

namespace velmaro {
namespace {

using namespace std::chrono_literals;
using common::Json;
using sim::CMNDSimulator;
using sim::MewsSimulator;

// Distinctive, so a find is never a coincidence.
constexpr const char* kCMNDPassword = "cmnd-pw-Q4z8Xw";
constexpr const char* kAdminKey = "admin-key-R7f2Kd";
constexpr const char* kConnectorKey = "conn-key-T9b3Mv";
constexpr const char* kClientToken = "mews-client-H5d6Wq";
constexpr const char* kAccessToken = "mews-access-L2p7Vz";
constexpr const char* kWebhookSecret = "hook-secret-N8c4Jy";
// An access token Mews no longer takes (and quotes in its refusal).
constexpr const char* kRevokedToken = "mews-access-old-P3w9Gx";

// The same name and password go into velmaro's configuration under cmnd_soap in the test below, so
// the two places must change together.
CMNDSimulator::Options cmndOptions() {
  CMNDSimulator::Options o;
  o.username = "tv-admin";
  o.password = kCMNDPassword;
  return o;
}

MewsSimulator::Options mewsOptions() {
  MewsSimulator::Options o;
  o.clientToken = kClientToken;
  o.accessToken = kAccessToken;
  return o;
}

// Gathers what velmaro says over two runs, replies in replies_ and process output in the test
// body, and searches it for each secret at the end. Replies fetched through keep, get or post join
// that search; one fetched through adminGet does not.
class SecretsTest : public testing::RoadProcessTest {
 protected:
  SecretsTest() : RoadProcessTest(cmndOptions(), mewsOptions()) {}

  // Every status line, header and body velmaro answered with.
  void keep(const common::HttpResult& reply, const std::string& what) {
    // A fatal assertion leaves keep but not the test body, so a failed request is reported and the
    // later steps still run. The status is not judged: refusals and server errors are replies to
    // search as well.
    ASSERT_TRUE(reply.has_value()) << what << ": " << reply.error().message;
    // `what` is stored and searched along with the reply, so a label must not spell out a secret.
    std::string text = what + " -> " + std::to_string(reply->status) + "\n";
    for (const auto& [name, value] : reply->headers) text += name + ": " + value + "\n";
    replies_.push_back(text + reply->body);
  }
  // An empty key leaves the header out altogether, which is a different request from one with an
  // empty header value. The key never enters the label.
  void get(const std::string& url, const std::string& key = "") {
    common::Headers headers;
    if (!key.empty()) headers.emplace_back("X-API-Key", key);
    keep(client_.Get(url, headers), "GET " + url);
  }
  void post(const std::string& url, const Json& body, const std::string& key = "") {
    common::Headers headers;
    if (!key.empty()) headers.emplace_back("X-API-Key", key);
    keep(client_.Post(url, "application/json", body.dump(), headers), "POST " + url);
  }
  // Every page and read-only route of the three services.
  void readEverything() {
    for (const char* path : {"/", "/index.html", "/health", "/ready", "/metrics", "/cmnd-room-status.php"}) {
      get(gatewayURL(path));
    }
    for (const char* path : {"/", "/health", "/ready", "/metrics", "/api/status", "/api/activity",
                             "/api/activity/statistics", "/api/mappings", "/api/mappings/export", "/api/hotel-name"}) {
      get(adminURL(path), kAdminKey);
    }
    for (const char* path : {"/", "/health", "/ready", "/metrics", "/internal/hotel-name"}) get(url(path));
    get(url("/api/rooms/status"), kConnectorKey);
    for (const char* action : {"get_config", "test"}) post(gatewayURL("/cmnd-api.php"), {{"action", action}});
    post(gatewayURL("/cmnd-api.php"), {{"action", "get_messages"}, {"room", "101"}});
  }

  std::vector<std::string> replies_;
};

TEST_F(SecretsTest, NoSecretInOutputFilesPagesOrReplies) {
  const std::vector<std::string> secrets = {kCMNDPassword, kAdminKey,      kConnectorKey, kClientToken,
                                            kAccessToken,  kWebhookSecret, kRevokedToken};
  startVelmaro(0, [](Json& cfg) {
    cfg["cmnd_soap"]["cmnd_username"] = "tv-admin";
    cfg["cmnd_soap"]["cmnd_password"] = kCMNDPassword;
    cfg["checkin_admin"]["api_key"] = kAdminKey;
    cfg["checkin_admin"]["debug"] = true;
    cfg["mewsconn"]["api_key"] = kConnectorKey;
    cfg["mewsconn"]["mews_client_token"] = kClientToken;
    cfg["mewsconn"]["mews_access_token"] = kAccessToken;
    cfg["mewsconn"]["mews_webhook_secret"] = kWebhookSecret;
  });
  // Collects both runs: each is appended after its Stop, the first one before the restart.
  std::string output;

  // Guests arrive and leave through Mews's webhooks and the board.
  const std::string anna = stay(mews_.AddRoom("101"), guest("Anna", "Berg", "de-DE"), false);
  const std::string bo = stay(mews_.AddRoom("102"), guest("Bo", "Li", "en-GB"), false);
  auto hook = mews_.CheckIn(anna);
  ASSERT_TRUE(hook.has_value());
  EXPECT_EQ(hook->status, 200);
  ASSERT_TRUE(mews_.CheckIn(bo).has_value());
  // Bo's check-out waits for both greetings; otherwise tvCleared("102") could hold for a TV that
  // was never greeted.
  ASSERT_TRUE(eventually([&] { return tvGreets("101", "Berg") && tvGreets("102", "Li"); }));
  ASSERT_TRUE(mews_.CheckOut(bo).has_value());
  ASSERT_TRUE(eventually([&] { return tvCleared("102"); }));
  mews_.SendIntegrationWebhook("IntegrationCreated");
  keep(client_.Post(url("/webhook/mews?Token=wrong-token"), "application/json", "{}"), "wrong webhook token");
  keep(client_.Post(url("/webhook/mews"), "application/json", "{}"), "no webhook token");
  // This request carries the real webhook secret in its URL and the access token in its body, so
  // the label describes it in words. With the URL as the label, the search would find the test's
  // own secret in replies_.
  keep(client_.Post(url("/webhook/mews?Token=" + std::string(kWebhookSecret)), "application/json",
                    R"({"Events":[{"Discriminator":"ServiceOrderUpdated","Value":{"Id":"x"}}],"AccessToken":")" +
                        std::string(kAccessToken) + R"("})"),
       "a webhook quoting the access token");
  get(url("/api/rooms/status"), "wrong-key");

  // Stays, a mapping and a manual check-in straight to the check-in admin.
  post(adminURL("/api/mappings"), {{"mews_room", "201"}, {"cmnd_room", "2201"}}, kAdminKey);
  post(adminURL("/webhook/checkin"), {{"mews_room", "201"}, {"guest_name", "Cara Moss"}, {"reservation_id", "R-1"}},
       kAdminKey);
  post(adminURL("/webhook/checkout"), {{"mews_room", "201"}, {"reservation_id", "R-1"}}, kAdminKey);
  post(adminURL("/api/manual/checkin"), {{"cmnd_room", "3301"}, {"guest_name", "Dan Holt"}}, kAdminKey);
  post(adminURL("/webhook/checkin"), {{"mews_room", "201"}, {"guest_name", "Eve"}}, "wrong-key");
  keep(client_.Post(gatewayURL("/htng-receiver.php"), "text/xml", "<HTNG_HotelRoomStatusSearchRQ EchoToken=\"e-1\"/>"),
       "HTNG receiver");
  readEverything();

  // CMND fails in every way it can: the error paths log.
  for (auto fault : {CMNDSimulator::Fault::Status500, CMNDSimulator::Fault::EmptyBody,
                     CMNDSimulator::Fault::RefuseConnections, CMNDSimulator::Fault::WrongHostCert}) {
    cmnd_.SetFault(fault);
    post(adminURL("/webhook/checkin"), {{"mews_room", "201"}, {"guest_name", "Fay Lund"}, {"reservation_id", "R-2"}},
         kAdminKey);
    post(gatewayURL("/cmnd-api.php"), {{"action", "test"}});
  }
  cmnd_.SetFault(CMNDSimulator::Fault::None);
  cmnd_.SetSoapAnswer(CMNDSimulator::Answer{.status = 500, .body = CMNDSimulator::SoapFault("Login refused")});
  post(adminURL("/webhook/checkout"), {{"mews_room", "201"}}, kAdminKey);
  cmnd_.SetSoapAnswer(std::nullopt);
  // The failures above leave an entry to retry. adminGet's default key was bound in the header, so
  // this file's key is passed explicitly.
  auto failed = adminGet("/api/activity?status=failed&limit=1", kAdminKey);
  ASSERT_TRUE(failed && failed->status == 200);
  // A body that does not parse gives null here, which counts as empty, so the next assertion stops
  // the test and prints the body.
  const Json events = common::ParseJSON(failed->body).value_or(Json())["events"];
  ASSERT_FALSE(events.empty()) << failed->body;
  // The nullptr is sent as the JSON text null. CMND's fault and scripted answer were taken back
  // before this, so the retry does not meet them.
  post(adminURL("/api/activity/" + common::GetString(events[0], "id") + "/retry"), nullptr, kAdminKey);

  // Mews fails, quoting the token it was given; then velmaro comes back with
  // a token Mews has revoked.
  mews_.SetEchoTokenInErrors(true);
  mews_.AddFault({.fault = MewsSimulator::Fault::Status500, .count = 2});
  get(url("/api/rooms/status"), kConnectorKey);
  mews_.AddFault({.fault = MewsSimulator::Fault::Garbage, .count = 2});
  get(url("/api/rooms/status"), kConnectorKey);
  // Drops whatever is left of the faults before the pages are read; the token echo stays on for
  // the second run.
  mews_.ClearFaults();
  readEverything();
  // Stopped before its streams are read, so lines written during shutdown are searched too.
  proc_->Stop();
  output += proc_->Stdout() + proc_->Stderr();

  cfg_["mewsconn"]["mews_access_token"] = kRevokedToken;
  restartVelmaro();
  ASSERT_TRUE(mews_.CheckOut(anna).has_value());
  get(url("/api/rooms/status"), kConnectorKey);
  readEverything();
  // Waits for the line before Stop, since stopping first could cut off a refusal not yet logged.
  // The text names the tokens' fields, not their values.
  EXPECT_TRUE(proc_->WaitForStderr({"Invalid ClientToken or AccessToken"})) << "Mews's refusal is logged";
  proc_->Stop();
  output += proc_->Stdout() + proc_->Stderr();

  // The secrets were in use: CMND took the password, Mews the tokens.
  EXPECT_GT(cmnd_.TGTRequests(), 0);
  EXPECT_FALSE(mews_.Requests().empty());
  ASSERT_FALSE(output.empty());

  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(output.find(secret), std::string::npos) << output;
    for (const auto& reply : replies_) EXPECT_EQ(reply.find(secret), std::string::npos) << reply;
    // Runs after the final Stop, so velmaro is no longer writing here. Without an error_code the
    // iterator throws when the directory is missing, which fails the test instead of passing over
    // the files.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dataDir())) {
      if (!entry.is_regular_file()) continue;
      const std::string text = common::ReadFile(entry.path().string()).value_or("");
      EXPECT_EQ(text.find(secret), std::string::npos) << entry.path() << ":\n" << text;
    }
  }
  // Guards against a search over too few replies. readEverything keeps 25 (6 gateway pages, 10
  // admin routes, 5 open connector routes, the room status and 3 gateway actions) and runs twice;
  // the other steps add 23, so a full run holds 73.
  EXPECT_GT(replies_.size(), 60u);
}

}  // namespace
}  // namespace velmaro
