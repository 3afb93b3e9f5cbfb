// The connector's route table in-process: CORS and its preflight, the API-key
// guard, the webhook's secret and replies, health, hotel name and the 404s.
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/http_server.h"
#include "fixture.h"
#include "mewsconn/server.h"

#include <gtest/gtest.h>

namespace velmaro::mewsconn {
namespace {

using common::Json;
using common::Request;

// Fills in the request fields by hand, since no HTTP parsing takes place. "/webhook/mews?Token=x"
// gives the path "/webhook/mews" and the query "Token=x", without the question mark.
Request request(std::string method, std::string target, common::Headers headers = {}, std::string body = "") {
  Request r;
  r.method = std::move(method);
  // Copied and not moved, because target is still cut up below.
  r.target = target;
  auto q = target.find('?');
  // Without a question mark q is npos, so substr takes the whole target and rawQuery stays empty.
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mews at a closed loopback port: any call to it fails fast.
    services_ = testing::TestServices(testing::TestConfig(dir_.Path(), "https://127.0.0.1:1", admin_.URL()));
    // Set directly, so no call to Mews is needed. The quotes and the backslash check the JSON
    // escaping in the hotel-name reply.
    services_->hotelName = "Grand \"Quote\" \\ Hotel";
  }
  // Builds a new router for each request, so a setting that a test changes in services_->cfg holds
  // for its next send. What lasts between requests lies in services_.
  common::Response send(const Request& r) { return NewRouter(*services_).Dispatch(r); }

  // Members are destroyed in reverse order, so services_ goes first, while the fake admin and the
  // directory it was set up with still exist.
  testsupport::TempDir dir_;
  testing::FakeCheckinAdmin admin_;
  std::unique_ptr<Services> services_;
};

TEST_F(RouterTest, RepliesByRouteMethodAndCredentials) {
  const common::Headers key = {{"X-API-Key", "conn-key"}};
  struct Case {
    const char* name;
    Request req;
    int status;
    std::string body;  // exact body; "" skips the check
    // Whether the reply must carry the CORS headers. Refusals such as 401 and 404 need them too,
    // or a browser would hide the error from the page.
    bool cors;
  };
  // The wrong credentials are near misses: "conn-keyX" has one character too many and
  // "hook-secreT" differs in case, so a comparison by prefix or without case would fail. The
  // preflight passes without a key because browsers send none with it, while a foreign origin is
  // refused even with the right key.
  const std::vector<Case> cases = {
      {"preflight needs no key", request("OPTIONS", "/api/rooms/status"), 200, "", true},
      {"no key", request("GET", "/api/rooms/status"), 401, "{\"error\":\"Invalid or missing API key\"}\n", true},
      {"wrong key", request("GET", "/api/rooms/status", {{"X-API-Key", "conn-keyX"}}), 401,
       "{\"error\":\"Invalid or missing API key\"}\n", true},
      {"POST with key", request("POST", "/api/rooms/status", key), 405, "{\"error\":\"method not allowed\"}\n", true},
      {"Mews down", request("GET", "/api/rooms/status", key), 500, "", true},
      {"webhook GET", request("GET", "/webhook/mews?Token=hook-secret"), 405, "{\"error\":\"method not allowed\"}\n",
       true},
      {"webhook without token", request("POST", "/webhook/mews", {}, "{}"), 401,
       "{\"error\":\"invalid webhook token\"}\n", true},
      {"webhook wrong token", request("POST", "/webhook/mews?Token=hook-secreT", {}, "{}"), 401,
       "{\"error\":\"invalid webhook token\"}\n", true},
      {"webhook list body", request("POST", "/webhook/mews?Token=hook-secret", {}, "[]"), 400,
       "{\"error\":\"invalid json\"}\n", true},
      {"webhook empty body", request("POST", "/webhook/mews?Token=hook-secret", {}, ""), 400,
       "{\"error\":\"invalid json\"}\n", true},
      {"webhook null", request("POST", "/webhook/mews?Token=hook-secret", {}, "null"), 200, "{\"status\":\"ok\"}\n",
       true},
      {"webhook other events",
       request("POST", "/webhook/mews?Token=hook-secret", {},
               R"({"Events":[{"Discriminator":"CustomerUpdated","Value":{"Id":"c1"}},
                                                     {"Discriminator":"ServiceOrderUpdated"}]})"),
       200, "{\"status\":\"ok\"}\n", true},
      {"health by POST", request("POST", "/health"), 200, "", true},
      {"dashboard", request("GET", "/"), 200, "", true},
      {"index.html", request("GET", "/index.html"), 404, "404 page not found\n", true},
      {"health/", request("GET", "/health/"), 404, "404 page not found\n", true},
      {"page of another origin",
       request("GET", "/api/rooms/status", {{"X-API-Key", "conn-key"}, {"Origin", "http://evil.example"}}), 403,
       "{\"error\":\"Origin not allowed\"}\n", false},
      {"hotel name", request("DELETE", "/internal/hotel-name"), 200,
       "{\"hotel_name\":\"Grand \\\"Quote\\\" \\\\ Hotel\"}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send(c.req);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    auto origin = common::FindHeader(reply.headers, "Access-Control-Allow-Origin");
    // Absence is checked as strictly as presence: the refused origin and the internal hotel-name
    // route must not have the header.
    EXPECT_EQ(origin.has_value(), c.cors);
    if (c.cors) {
      EXPECT_EQ(common::FindHeader(reply.headers, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
      EXPECT_EQ(common::FindHeader(reply.headers, "Access-Control-Allow-Headers"), "Content-Type, X-API-Key");
    }
  }
  // Refused webhooks and events without reservations start no task.
  services_->webhookQueue->WaitIdle();
  EXPECT_TRUE(admin_.Forwards().empty());
}

TEST_F(RouterTest, HealthAndDashboardReplies) {
  auto health = common::ParseJSON(send(request("GET", "/health")).body);
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["status"], "healthy");
  EXPECT_EQ((*health)["service"], "mews-guest-integration");
  // The time changes with each run, so the stamp only has to parse.
  EXPECT_TRUE(common::ParseUTCStamp((*health)["timestamp"].get<std::string>()).has_value());

  auto page = send(request("GET", "/"));
  EXPECT_EQ(common::FindHeader(page.headers, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Room Status Dashboard</title>"), std::string::npos);
}

// An empty header equals an empty configured key, so a plain comparison would let it through. The
// guard must refuse both the empty key and the one that was valid before.
TEST_F(RouterTest, EmptyConfiguredKeyRefusesEveryKey) {
  services_->cfg.Mewsconn.APIKey = "";
  for (const char* key : {"", "conn-key"}) {
    SCOPED_TRACE(key);
    auto reply = send(request("GET", "/api/rooms/status", {{"X-API-Key", key}}));
    EXPECT_EQ(reply.status, 401);
  }
}

// An empty secret turns the token check off, the opposite of what an empty API key does. With the
// secret set, the same request gets 401 in the table above.
TEST_F(RouterTest, WebhookWithoutConfiguredSecretNeedsNoToken) {
  services_->cfg.Mewsconn.MewsWebhookSecret = "";
  EXPECT_EQ(send(request("POST", "/webhook/mews", {}, "{}")).status, 200);
}

}  // namespace
}  // namespace velmaro::mewsconn
