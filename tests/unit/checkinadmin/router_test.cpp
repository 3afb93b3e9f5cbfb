/*
 * Sends requests to the admin router and checks the status, the body and, for some answers, the
 * content type. A request meets the origin check first, then the key guard, then the choice by
 * path and method, and the first three tests pin that order. Tests that change cfg_ call Rebuild()
 * before they dispatch. The hotel-name tests put a loopback HTTP server, run on its own thread,
 * behind ConnectorClient, and expect an empty name whenever no usable answer comes back.
 */
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "fixture.h"

namespace velmaro::checkinadmin::testing {
namespace {

using std::nullopt;

// The requests are built by hand, so each carries just the key header its row names. DELETE on
// /api/status without a key must give 401, not 405: the guard runs before the method is looked at.
// An empty configured key admits nobody, not even a request whose header is empty too and would
// compare equal.
TEST_F(HandlersTest, GuardRefusesEveryRequestWithoutTheKey) {
  struct Case {
    const char* name;
    const char* configuredKey;
    const char* method;
    const char* target;
    // With nullopt no header is sent, which is a different case from a header with an empty value.
    std::optional<std::string> headerName;
    std::string key;
    int status;
  };
  const Case kCases[] = {
      {"no key", kKey, "GET", "/api/status", nullopt, "", 401},
      {"wrong key", kKey, "GET", "/api/status", "X-API-Key", "k3y-for-test", 401},
      {"key with a longer tail", kKey, "GET", "/api/status", "X-API-Key", std::string(kKey) + "x", 401},
      {"right key", kKey, "GET", "/api/status", "X-API-Key", kKey, 200},
      {"header name in any case", kKey, "GET", "/api/mappings", "x-api-KEY", kKey, 200},
      {"guard before the method check", kKey, "DELETE", "/api/status", nullopt, "", 401},
      {"preflight gets no special treatment", kKey, "OPTIONS", "/webhook/checkin", nullopt, "", 401},
      {"subtree guarded", kKey, "GET", "/api/activity/evt_000000000000", "X-API-Key", "nope", 401},
      {"manual actions guarded", kKey, "POST", "/api/manual/checkout", nullopt, "", 401},
      {"empty configured key, empty header", "", "GET", "/api/status", "X-API-Key", "", 401},
      {"empty configured key, no header", "", "GET", "/api/hotel-name", nullopt, "", 401},
      {"health is open", kKey, "GET", "/health", nullopt, "", 200},
      {"page is open", "", "POST", "/", nullopt, "", 200},
      {"not-found is open", kKey, "GET", "/nowhere", nullopt, "", 404},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cfg_.CheckinAdmin.APIKey = c.configuredKey;
    // Comes after the row's key is set, so that the router under test is built with that key.
    Rebuild();
    common::Request r;
    r.method = c.method;
    // No target here has a query or an escape, so the raw target and the path are the same text.
    r.target = r.path = c.target;
    if (c.headerName) r.headers.emplace_back(*c.headerName, c.key);
    auto reply = router_->Dispatch(r);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // The refusal reads the same for a missing key, a wrong one and an unconfigured one, so a
    // caller can't tell which it was.
    if (c.status == 401) {
      EXPECT_EQ(reply.body, "{\"error\":\"Invalid or missing API key\"}\n");
    }
  }
}

// Every row sends the right key, so a 403 can only come from the origin check, and it applies even
// to /health, which needs no key. The configured page gets 400 because its POST has no body: that
// answer shows the request went past the origin check to the handler.
TEST_F(HandlersTest, PagesOfOtherOriginsAreRefusedBeforeTheGuard) {
  cfg_.CheckinAdmin.Listen = "127.0.0.1:5000";
  cfg_.CheckinAdmin.AllowedOrigins = {"https://pms.example.com"};
  Rebuild();
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* origin;
    int status;
  };
  const Case kCases[] = {
      {"own page", "GET", "/api/status", "http://localhost:5000", 200},
      {"configured page", "POST", "/api/mappings", "https://pms.example.com", 400},
      {"foreign page, right key", "POST", "/api/manual/checkout", "http://attacker.example", 403},
      {"foreign page, open route", "GET", "/health", "http://127.0.0.1:5001", 403},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    common::Request r;
    r.method = c.method;
    r.target = r.path = c.target;
    r.headers = {{"X-API-Key", kKey}, {"Origin", c.origin}};
    auto reply = router_->Dispatch(r);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "{\"error\":\"Origin not allowed\"}\n");
    }
  }
}

TEST_F(HandlersTest, RoutesDispatchByPathAndMethod) {
  // These two entries give the subtree rows something to find. All that follows /api/mappings/ is
  // one room name, so "a/b" stays whole, and "Room%207" is decoded before the lookup.
  Map("a/b", "1");
  Map("Room 7", "7");
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    // The value "-" is the exception: it demands an empty body, since "" already means that the
    // body is not compared.
    std::string body;  // exact body when not empty
  };
  const Case kCases[] = {
      {"collection without room", "DELETE", "/api/mappings", 405, "{\"error\":\"Method not allowed\"}\n"},
      {"export is GET only", "POST", "/api/mappings/export", 405, "{\"error\":\"Method not allowed\"}\n"},
      {"import is POST only", "GET", "/api/mappings/import", 405, ""},
      {"subtree other method", "PUT", "/api/mappings/a", 405, ""},
      {"mappings subtree without room", "GET", "/api/mappings/", 200, "-"},
      {"activity subtree without id", "POST", "/api/activity/", 200, "-"},
      {"retry path is POST only", "GET", "/api/activity/evt_000000000000/retry", 405, ""},
      {"event path is GET only", "POST", "/api/activity/evt_000000000000", 405, ""},
      {"room with a slash", "GET", "/api/mappings/a/b", 200,
       "{\"cmnd_room\":\"1\",\"description\":\"\",\"mews_room\":\"a/b\"}\n"},
      {"percent-decoded room", "GET", "/api/mappings/Room%207", 200,
       "{\"cmnd_room\":\"7\",\"description\":\"\",\"mews_room\":\"Room 7\"}\n"},
      {"manual check-in checks its method", "GET", "/api/manual/checkin", 405, ""},
      {"unknown path", "GET", "/api/unknown", 404, "404 page not found\n"},
      {"trailing slash is another path", "POST", "/webhook/checkin/", 404, "404 page not found\n"},
      {"page only at the root", "GET", "/index.html", 404, "404 page not found\n"},
      {"health any method", "DELETE", "/health", 200, "{\"status\":\"healthy\"}\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto reply = Call(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.body == "-") {
      EXPECT_EQ(reply.body, "");
    } else if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    // Unknown paths answer in plain text, unlike the JSON errors of a wrong method.
    if (c.status == 404) {
      EXPECT_EQ(common::FindHeader(reply.headers, "Content-Type"), "text/plain; charset=utf-8");
    }
  }

  auto page = Call("GET", "/", "", nullopt);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(common::FindHeader(page.headers, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>CMND Check-in Admin</title>"), std::string::npos);
}

TEST_F(HandlersTest, StatusReportsGatewayActivityAndMappings) {
  Map("101", "1101");
  Call("POST", "/webhook/checkout", R"({"mews_room":"101"})");
  // Drops the check-out recorded above, so that the list below holds only what the status request
  // itself sends.
  gateway_.Clear();
  auto reply = Call("GET", "/api/status");
  ASSERT_EQ(reply.status, 200);
  const Json body = Body(reply);
  // Status makes one live test call to the gateway. Entries read "action room", and a test call
  // has no room, hence the trailing space.
  EXPECT_EQ(gateway_.Actions(), (std::vector<std::string>{"test "}));
  EXPECT_EQ(body["cmnd"]["api_url"], gateway_.URL());
  EXPECT_EQ(body["cmnd"]["connected"], true);
  // The check-out left the one event; adding a mapping logs none.
  EXPECT_EQ(body["activity"]["total"], 1);
  EXPECT_EQ(body["mappings"]["count"], 1);
  EXPECT_EQ(body["mappings"]["updated_at"], services_->mappings->GetMetadata()["updated_at"]);
}

// A stand-in connector answering "/internal/hotel-name".
class FakeConnector {
 public:
  // The handler reads body_ and delay_, which are initialised after server_. That works because no
  // request is served until the thread runs Serve(), and the thread starts last. Listening comes
  // before it, so the port is known once the constructor returns.
  explicit FakeConnector(std::string body, std::chrono::milliseconds delay = {})
      : server_([this](const common::Request&) {
          std::this_thread::sleep_for(delay_);
          return common::Response::Text(200, body_, "application/json");
        }),
        body_(std::move(body)),
        delay_(delay) {
    EXPECT_TRUE(server_.Listen("127.0.0.1:0").has_value());
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~FakeConnector() {
    // Stop() must come before join(): Serve() runs until it is stopped, and a thread still
    // joinable when destroyed ends the program.
    server_.Stop();
    thread_.join();
  }
  // The server listens on port 0, which lets the system pick a free port, so the real number has
  // to be asked for.
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

 private:
  common::HttpServer server_;
  std::string body_;
  std::chrono::milliseconds delay_;
  std::thread thread_;
};

// FetchHotelName has no error result: a number, a page of HTML, an empty address and a refused
// connection all come back as "". Text after the first JSON value is ignored, so "A" wins over
// "B".
TEST(ConnectorClient, ReadsTheHotelNameOrGivesEmpty) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case kCases[] = {
      {"name", R"({"hotel_name":"Hotel <Ocean>"})", "Hotel <Ocean>"},
      {"not text", R"({"hotel_name":42})", ""},
      {"not JSON", "<html>", ""},
      {"first value only", R"({"hotel_name":"A"} {"hotel_name":"B"})", "A"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeConnector connector(c.body);
    EXPECT_EQ(ConnectorClient(connector.URL()).FetchHotelName(), c.want);
  }
  EXPECT_EQ(ConnectorClient("").FetchHotelName(), "");
  EXPECT_EQ(ConnectorClient("http://127.0.0.1:1").FetchHotelName(), "");
}

TEST_F(HandlersTest, HotelNameIsFetchedAgainWhileUnknown) {
  {
    FakeConnector connector(R"({"hotel_name":"Seaside"})");
    // The client outlives the connector, which is destroyed at the end of this block; the next
    // request therefore calls an address where nothing answers.
    services_->connector = std::make_unique<ConnectorClient>(connector.URL());
    EXPECT_EQ(Body(Call("GET", "/api/hotel-name")), (Json{{"hotel_name", "Seaside"}}));
  }
  // The name found later is not remembered: with the connector gone it is empty again.
  EXPECT_EQ(Body(Call("GET", "/api/hotel-name")), (Json{{"hotel_name", ""}}));

  // The connector is still gone, so this name can only come from the services' own field.
  services_->hotelName = "Start-up Name";
  EXPECT_EQ(Body(Call("POST", "/api/hotel-name")), (Json{{"hotel_name", "Start-up Name"}}));
}

TEST_F(HandlersTest, HotelNameLookupGivesUpAfterFiveSeconds) {
  // The reply takes 6 seconds, one more than the limit, so waiting for it would return "Late" and
  // fail the empty-name check.
  FakeConnector slow(R"({"hotel_name":"Late"})", std::chrono::milliseconds(6000));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ConnectorClient(slow.URL()).FetchHotelName(), "");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the client really waited and did not fail at once; both bounds
  // leave slack around five seconds for a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::milliseconds(6500));
}

}  // namespace
}  // namespace velmaro::checkinadmin::testing
