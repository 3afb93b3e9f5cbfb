// Action API and routes that never reach CMND.
#include <string>

#include "cmndsoap/server.h"
#include "common/files.h"
#include "common/json.h"
#include "common/metrics.h"
#include "config/config.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmaro::cmndsoap {
namespace {

using testsupport::TempDir;

// Sends hand-built requests straight to the router and checks which are answered without CMND:
// preflights, foreign origins, incomplete actions, get_config, the page and the neighbouring
// services' paths. The configuration points at a closed loopback port, so an action that tried
// CMND would give a different reply from the one expected. Most tests are tables of request and
// exact reply, since the body's text, including its final newline, is part of what callers see.
common::Request makeRequest(std::string method, std::string path, std::string body = "") {
  common::Request request;
  request.method = std::move(method);
  request.target = path;
  request.path = std::move(path);
  request.body = std::move(body);
  return request;
}

// The user name and password are distinctive on purpose: the get_config tests expect the first in
// the reply and search the whole body for the second.
config::Config offlineConfig(const std::string& dataDir) {
  config::Config cfg;
  cfg.DataDir = dataDir;
  // Nothing here may reach CMND; a refused loopback port makes sure of it.
  cfg.CMNDSoap.CMNDIp = "127.0.0.1";
  cfg.CMNDSoap.CMNDPort = "1";
  cfg.CMNDSoap.CMNDUsername = "front-desk";
  cfg.CMNDSoap.CMNDPassword = "hunter2";
  return cfg;
}

// The members initialise one another in the order they are declared: the directory gives the
// configuration its path, and the configuration builds the router. Reordering them would use a
// member before it exists.
class GatewayRoutesTest : public ::testing::Test {
 protected:
  common::Response api(const std::string& body, const std::string& method = "POST") {
    return router_.Dispatch(makeRequest(method, "/cmnd-api.php", body));
  }

  TempDir dir_;
  config::Config cfg_ = offlineConfig(dir_.Path());
  common::Router router_ = NewRouter(cfg_);
};

// These hold for refusals too: an action that is turned down still has status 200 and says so in
// its body.
void expectAPIEnvelope(const common::Response& response) {
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(common::FindHeader(response.headers, "Content-Type"), "application/json");
  EXPECT_EQ(common::FindHeader(response.headers, "Access-Control-Allow-Origin"), "*");
}

TEST_F(GatewayRoutesTest, PreflightIsAnsweredWithEmptyBody) {
  common::Response response = api("", "OPTIONS");
  expectAPIEnvelope(response);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(common::FindHeader(response.headers, "Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_EQ(common::FindHeader(response.headers, "Access-Control-Allow-Headers"), "Content-Type");
}

// A page of another origin could otherwise check guests out with a form post.
TEST_F(GatewayRoutesTest, PagesOfOtherOriginsAreRefused) {
  // The table covers both sides of the rule: a foreign host and the opaque origin "null" are
  // refused, while loopback pages are accepted even from another port. The preflight follows the
  // same rule as the POST.
  struct Case {
    const char* method;
    const char* path;
    const char* origin;
    int status;
  };
  const Case kCases[] = {
      {"POST", "/cmnd-api.php", "http://attacker.example", 403},
      {"OPTIONS", "/cmnd-api.php", "http://attacker.example", 403},
      {"POST", "/cmnd-room-status.php", "null", 403},
      {"POST", "/cmnd-api.php", "http://127.0.0.1:8080", 200},
      {"OPTIONS", "/cmnd-api.php", "http://localhost:8080", 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " from " + c.origin);
    common::Request request = makeRequest(c.method, c.path, R"({"action":"get_config"})");
    // The only place in these tests that sends an Origin header. The others send none and are
    // answered normally, so a missing header does not count as foreign.
    request.headers.emplace_back("Origin", c.origin);
    common::Response response = router_.Dispatch(request);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 403) {
      // Only the refusals have their body checked here, because the accepted rows differ: a
      // preflight has an empty body and a POST carries the configuration.
      EXPECT_EQ(response.body, "{\"error\":\"Origin not allowed\",\"success\":false}\n");
    }
  }
}

// Each row fails on the action name or on a required field, before any login. Values of the wrong
// type count as missing, so "room":101 gets the same error as no room at all, and a body that is
// not a JSON object has no action.
TEST_F(GatewayRoutesTest, RefusalsNeedNoCMND) {
  struct Case {
    const char* name;
    const char* method;
    const char* body;
    const char* reply;
  };
  const Case kCases[] = {
      {"GET without body", "GET", "", R"({"error":"Invalid action","success":false})"},
      {"action names are case-sensitive", "POST", R"({"action":"CheckIn","room":"1","guest":"A"})",
       R"({"error":"Invalid action","success":false})"},
      {"body not JSON", "POST", "action=checkin", R"({"error":"Invalid action","success":false})"},
      {"body a JSON list", "POST", R"([{"action":"checkin"}])", R"({"error":"Invalid action","success":false})"},
      {"action not a string", "POST", R"({"action":["checkin"]})", R"({"error":"Invalid action","success":false})"},
      {"check-in without guest", "POST", R"({"action":"checkin","room":"101"})",
       R"({"error":"Room and guest name required","success":false})"},
      {"room given as a number is missing", "POST", R"({"action":"checkin","room":101,"guest":"A"})",
       R"({"error":"Room and guest name required","success":false})"},
      {"empty guest is missing", "POST", R"({"action":"checkin","room":"101","guest":""})",
       R"({"error":"Room and guest name required","success":false})"},
      {"check-out without room", "POST", R"({"action":"checkout"})",
       R"({"error":"Room number required","success":false})"},
      {"room move without guest", "POST", R"({"action":"roommove","old_room":"1","new_room":"2"})",
       R"({"error":"Old room, new room, and guest name required","success":false})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    common::Response response = api(c.body, c.method);
    expectAPIEnvelope(response);
    EXPECT_EQ(response.body, std::string(c.reply) + "\n");
  }
  // A refused action must not even create the state file, let alone record a room.
  EXPECT_FALSE(common::FileExists(cfg_.StateFilePath()));
}

// The request tries to override the address, user name and password. The reply must show the
// configured values, so the overrides have no effect on this action.
TEST_F(GatewayRoutesTest, GetConfigNeverShowsThePassword) {
  common::Response response =
      api(R"({"action":"get_config","cmnd_username":"other","cmnd_password":"x","cmnd_ip":"10.0.0.9"})");
  expectAPIEnvelope(response);
  EXPECT_EQ(response.body, R"({"cmnd_ip":"127.0.0.1","cmnd_port":"1","cmnd_username":"front-desk","success":true})"
                           "\n");
  EXPECT_EQ(response.body.find("hunter2"), std::string::npos);
}

// get_config is told apart from other bodies without a parse: every way of
// writing it is answered alike, inline and counted once, and bodies that only
// look like it are read as the parser reads them.
TEST(GatewayGetConfigTest, BodiesAreReadAsTheParserReadsThem) {
  // Spells out the values set in offlineConfig, so the two must be changed together.
  constexpr const char* kConfig =
      R"({"cmnd_ip":"127.0.0.1","cmnd_port":"1","cmnd_username":"front-desk","success":true})";
  constexpr const char* kInvalid = R"({"error":"Invalid action","success":false})";
  struct Case {
    const char* body;
    const char* reply;
    common::Runs runs;
  };
  // The rows cover spacing, an escaped underscore, extra fields, trailing text and a longer name.
  // In the last row the key appears twice and the later value wins: the body is a check-in without
  // room or guest, so it is refused, and it runs on the pool as check-ins do.
  const Case kCases[] = {
      {R"({"action":"get_config"})", kConfig, common::Runs::Inline},
      {" \r\n{ \"action\" :\t\"get_config\" }\n", kConfig, common::Runs::Inline},
      {R"({"action":"get\u005fconfig"})", kConfig, common::Runs::Inline},
      {R"({"action":"get_config","room":"101"})", kConfig, common::Runs::Inline},
      {R"({"action":"get_config"}})", kInvalid, common::Runs::Inline},
      {R"({"action":"get_config"} x)", kInvalid, common::Runs::Inline},
      {R"({"action":"get_configs"})", kInvalid, common::Runs::Inline},
      {R"({"action":"get_config","action":"checkin"})", R"({"error":"Room and guest name required","success":false})",
       common::Runs::OnPool},
  };
  TempDir dir;
  const config::Config cfg = offlineConfig(dir.Path());
  // A registry of its own starts the counter at zero, so the total at the end comes from this
  // table alone.
  common::metrics::Registry registry;
  CMNDWatch watch(registry);
  const common::Router router = NewRouter(cfg, &watch);
  int configs = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const common::Request request = makeRequest("POST", "/cmnd-api.php", c.body);
    // Asked before dispatch, because the choice of thread has to be made from the request alone.
    // Only the work that may wait on CMND belongs on the pool.
    EXPECT_EQ(router.Where(request), c.runs);
    common::Response response = router.Dispatch(request);
    expectAPIEnvelope(response);
    // Exactly the two headers that expectAPIEnvelope looks for, so one that was added twice or
    // left over from another path would show.
    EXPECT_EQ(response.headers.size(), 2u);
    EXPECT_EQ(response.body, std::string(c.reply) + "\n");
    // Compares pointers, not text. It works because the rows use the kConfig constant itself; a
    // row with the same text written out again might not be counted.
    if (c.reply == kConfig) ++configs;
  }
  // Four rows expect the configuration, so the line must end in 4. The doubled braces are fmt's
  // way of writing single ones.
  EXPECT_NE(registry.Render().find(
                fmt::format(R"(velmaro_cmnd_requests_total{{action="get_config",outcome="local"}} {})", configs)),
            std::string::npos)
      << registry.Render();
}

// The page is matched by exact path: "/index.htm" and "/cmnd-api" are near misses that must give
// 404 and not fall back to the page.
TEST_F(GatewayRoutesTest, PageOnlyAtRootAndIndex) {
  struct Case {
    const char* path;
    int status;
  };
  const Case kCases[] = {{"/", 200}, {"/index.html", 200}, {"/index.htm", 404}, {"/admin", 404}, {"/cmnd-api", 404}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    common::Response response = router_.Dispatch(makeRequest("GET", c.path));
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(common::FindHeader(response.headers, "Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(response.body.find("<title>CMND Admin Panel</title>"), std::string::npos);
    } else {
      EXPECT_EQ(response.body, "404 page not found\n");
    }
  }
}

// Checks that the room status and the HTNG receiver hang on the same router as the action API.
// Even a bare "<x/>" gets an XML answer containing "Success", so this shows the route is there and
// says nothing about how messages are read.
TEST_F(GatewayRoutesTest, OtherServicesAnswerOnTheirPaths) {
  common::Response status = router_.Dispatch(makeRequest("GET", "/cmnd-room-status.php"));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(common::FindHeader(status.headers, "Content-Type"), "application/json");

  common::Response htng = router_.Dispatch(makeRequest("POST", "/htng-receiver.php", "<x/>"));
  EXPECT_EQ(htng.status, 200);
  EXPECT_EQ(common::FindHeader(htng.headers, "Content-Type"), "text/xml; charset=utf-8");
  EXPECT_NE(htng.body.find("Success"), std::string::npos);
}

}  // namespace
}  // namespace velmaro::cmndsoap
