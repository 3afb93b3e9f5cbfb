/*
 * Tests MewsClient at two levels. RawPeer, a scripted loopback server, checks the exact request
 * bodies and the handling of odd replies; the Mews simulator over TLS checks paging, waiting, room
 * categories and refusals. The client's calls return either JSON or an error, so a test asserts
 * which one it got before reading it, and errors are matched by their prefix because the rest may
 * vary. Both peers keep the requests they received, which lets a test count round trips as well as
 * look at results.
 */
#include "mewsconn/mews_client.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/http_server.h"
#include "mews_sim.h"
#include "support/fixed_clock.h"

#include <gtest/gtest.h>

namespace velmaro::mewsconn {
namespace {

using namespace std::chrono_literals;
using common::Json;
using Fault = sim::MewsSimulator::Fault;

// A loopback peer that answers with scripted raw replies (any status, any
// body) and records the request bodies: for the reply forms a simulator
// would never give.
class RawPeer {
 public:
  // The handler uses members declared after server_, so serving must not begin before they exist.
  // It starts in the constructor body, when all of them have been built.
  RawPeer() : server_([this](const common::Request& r) { return take(r); }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  // Stop comes first so that Serve can return; join would otherwise wait on it. Destroying a
  // thread that was not joined would end the process.
  ~RawPeer() {
    server_.Stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  // Queues one reply for one request, in order. It is labelled application/json whatever the body
  // holds, so the client has to judge the body itself.
  void Reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    replies_.push_back(common::Response::Text(status, std::move(body), "application/json"));
  }
  // Returns a copy taken under the lock, since the server thread may still be adding to the list.
  std::vector<common::Request> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Drops unread replies along with the requests; a leftover reply would answer the next row's
  // call.
  void Clear() {
    std::lock_guard lock(mu_);
    received_.clear();
    replies_.clear();
  }

 private:
  // The request is recorded before the reply goes out, so once a client call has returned with an
  // answer, Received already shows it.
  common::Response take(const common::Request& r) {
    std::lock_guard lock(mu_);
    received_.push_back(r);
    // With nothing scripted, a listing call gets an empty list and no cursor. It therefore
    // succeeds after one request, which the request form tests rely on.
    if (replies_.empty()) {
      return common::Response::Text(200, R"({"Reservations": [], "Customers": [], "Resources": []})",
                                    "application/json");
    }
    auto reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }
  common::HttpServer server_;
  std::thread thread_;
  std::mutex mu_;
  std::deque<common::Response> replies_;
  std::vector<common::Request> received_;
};

// A body that does not parse becomes null, so the comparison fails with a readable difference.
Json BodyOf(const common::Request& r) { return common::ParseJSON(r.body).value_or(Json()); }

TEST(MewsClientTest, RequestFormAndReplyRules) {
  RawPeer peer;
  MewsClient client(peer.URL(), "client", "access", "Velmaro 1.0");
  struct Case {
    const char* name;
    int status;
    std::string body;
    // For a failed call this is the start of the message, and answer is then not looked at.
    std::string error;  // empty: success
    Json answer;
  };
  // A reply of null counts as an empty object at this level. The listings are stricter and reject
  // it, as a later test shows.
  const Case kCases[] = {
      {"object", 200, R"({"Enterprise": {"Name": "Hotel"}})", "", {{"Enterprise", {{"Name", "Hotel"}}}}},
      {"any 2xx", 201, "{}", "", Json::object()},
      {"null is an empty object", 200, "null", "", Json::object()},
      {"error with the whole body", 500, "oops", "mews API error 500: oops", nullptr},
      {"rejected token", 401, R"({"Message": "Invalid token"})", R"(mews API error 401: {"Message": "Invalid token"})",
       nullptr},
      {"empty body", 200, "", "unmarshal response: ", nullptr},
      {"not JSON", 200, "<html>", "unmarshal response: ", nullptr},
      {"a list", 200, "[]", "unmarshal response: ", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    peer.Clear();
    peer.Reply(c.status, c.body);
    auto got = client.makeRequest("customers/getAll", Json{{"CustomerIds", {"c1"}}});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.answer);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message.starts_with(c.error)) << got.error().message;
    }
    auto sent = peer.Received();
    // Exactly one request in each row: neither the 500 nor the 401 is tried again.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/api/connector/v1/customers/getAll");
    EXPECT_EQ(sent[0].Header("Content-Type").value_or(""), "application/json");
    // The whole body is compared: the tokens and the client name are merged with the caller's own
    // fields, and nothing else may be added.
    EXPECT_EQ(
        BodyOf(sent[0]),
        (Json{
            {"ClientToken", "client"}, {"AccessToken", "access"}, {"Client", "Velmaro 1.0"}, {"CustomerIds", {"c1"}}}));
  }

  // A failure to connect has its own prefix, which sets it apart from an error that Mews answered
  // with.
  MewsClient unreachable("http://127.0.0.1:1", "c", "a", "Velmaro");
  auto refused = unreachable.makeRequest("configuration/get", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("http request: ")) << refused.error().message;
}

// A fresh install has no tokens: nothing goes to the platform, and the
// failure names what to set.
TEST(MewsClientTest, WithoutBothTokensNothingIsSent) {
  RawPeer peer;
  // One missing token is enough to stop the call, whichever of the two it is.
  const std::pair<const char*, const char*> kTokens[] = {{"", "a"}, {"c", ""}, {"", ""}};
  for (const auto& [clientToken, accessToken] : kTokens) {
    MewsClient client(peer.URL(), clientToken, accessToken, "Velmaro");
    EXPECT_FALSE(client.Configured());
    auto got = client.makeRequest("configuration/get", Json::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, NotConfiguredReason());
    // A call that was never sent does not count as a failure of the platform.
    EXPECT_FALSE(client.LastFailure());
  }
  // Checked once after the loop, this covers all three token pairs.
  EXPECT_TRUE(peer.Received().empty());
}

TEST(MewsClientTest, ReservationRequestForms) {
  testsupport::FixedClock clock("2025-03-14T09:26:53Z");
  RawPeer peer;
  MewsClient client(peer.URL(), "c", "a", "Velmaro");
  const Json limit{{"Count", 100}};
  struct Case {
    const char* name;
    std::string from, to;
    std::vector<std::string> states, ids;
    Json want;  // besides the tokens and Client
  };
  // Bodies are compared whole, so the first row also proves that UpdatedUtc is absent when ids are
  // given, even though both times were passed. In the second row the window runs from the pinned
  // clock to the same time a day later.
  const Case kCases[] = {
      {"ids win over times",
       "2025-03-01T00:00:00Z",
       "2025-03-02T00:00:00Z",
       {},
       {"r1", "r2"},
       {{"ReservationIds", {"r1", "r2"}}, {"Limitation", limit}}},
      {"no ids, no times: the next 24 hours",
       "",
       "",
       {},
       {},
       {{"UpdatedUtc", {{"StartUtc", "2025-03-14T09:26:53Z"}, {"EndUtc", "2025-03-15T09:26:53Z"}}},
        {"Limitation", limit}}},
      {"given window and states",
       "2025-03-07T09:26:53Z",
       "2025-03-15T09:26:53Z",
       {"Started"},
       {},
       {{"UpdatedUtc", {{"StartUtc", "2025-03-07T09:26:53Z"}, {"EndUtc", "2025-03-15T09:26:53Z"}}},
        {"States", {"Started"}},
        {"Limitation", limit}}},
      {"states with ids",
       "",
       "",
       {"Started", "Processed"},
       {"r1"},
       {{"ReservationIds", {"r1"}}, {"States", {"Started", "Processed"}}, {"Limitation", limit}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    peer.Clear();
    ASSERT_TRUE(client.GetReservations(c.from, c.to, c.states, c.ids));
    auto sent = peer.Received();
    ASSERT_EQ(sent.size(), 1u);
    Json body = BodyOf(sent[0]);
    // These three fields were checked in the first test; removing them leaves the part that
    // differs by row.
    for (const char* key : {"ClientToken", "AccessToken", "Client"}) body.erase(key);
    EXPECT_EQ(body, c.want);
  }

  peer.Clear();
  ASSERT_TRUE(client.GetCheckedInReservations());
  Json body = BodyOf(peer.Received().at(0));
  EXPECT_EQ(body["States"], Json({"Started"}));
  // No time window: a wrong local clock must not drop anybody.
  EXPECT_FALSE(body.contains("CollidingUtc"));
  EXPECT_FALSE(body.contains("UpdatedUtc"));

  // More IDs than Mews takes in one filter go in batches.
  peer.Clear();
  std::vector<std::string> ids;
  // 1001 is one more than fits in a batch: c0 to c999 go in the first request and c1000 goes alone
  // in the second.
  for (int i = 0; i < 1001; ++i) ids.push_back("c" + std::to_string(i));
  ASSERT_TRUE(client.GetCustomers(ids));
  auto batches = peer.Received();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(BodyOf(batches[0])["CustomerIds"].size(), 1000u);
  EXPECT_EQ(BodyOf(batches[1])["CustomerIds"], Json({"c1000"}));
  EXPECT_EQ(BodyOf(batches[0])["Extent"], (Json{{"Customers", true}}));

  peer.Clear();
  // An empty id list means all rooms, and the filter is then left out of the body entirely.
  ASSERT_TRUE(client.GetResources({}));
  EXPECT_FALSE(BodyOf(peer.Received().at(0)).contains("ResourceIds"));
}

TEST(MewsClientTest, HotelName) {
  RawPeer peer;
  MewsClient client(peer.URL(), "c", "a", "Velmaro");
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
    std::string logged;
  };
  // GetHotelName returns a plain string, so every failure looks like "" to the caller and only the
  // log tells them apart. A name of the wrong type gives "" with neither message.
  const Case kCases[] = {
      {"name", 200, R"({"Enterprise": {"Name": "Grand \"Hotel\""}})", "Grand \"Hotel\"", ""},
      {"name not text", 200, R"({"Enterprise": {"Name": 5}})", "", ""},
      {"no enterprise", 200, R"({"NowUtc": "x"})", "", "[mewsconn] Mews configuration missing Enterprise field"},
      {"failed", 503, "down", "", "[mewsconn] Failed to get Mews configuration: mews API error 503: down"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // There is no Clear between rows, so a row that left its reply unread would upset the next
    // one.
    peer.Reply(c.status, c.body);
    testing::internal::CaptureStderr();
    EXPECT_EQ(client.GetHotelName(), c.want);
    const std::string log = testing::internal::GetCapturedStderr();
    // Only the two known messages are ruled out here; other output on stderr is allowed.
    if (c.logged.empty()) {
      EXPECT_EQ(log.find("[mewsconn] Failed"), std::string::npos) << log;
      EXPECT_EQ(log.find("missing Enterprise"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
}

// The client against the Mews simulator over verified TLS.
class MewsClientSimTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.Start()); }

  // Uses the simulator's own tokens and its test CA, without which the TLS connection fails. The
  // name is a parameter so that the refusal test can pass an empty one.
  MewsClient Client(std::string clientName = "Velmaro 1.0") {
    return MewsClient(sim_.PlatformAddress(), sim_.GetOptions().clientToken, sim_.GetOptions().accessToken,
                      std::move(clientName),
                      common::ClientOptions{.timeout = 5s, .caFile = sim::MewsSimulator::TestCAFile()});
  }

  // A checked-in guest in a room of their own; `updated` is how long ago
  // the reservation last changed.
  std::string CheckedIn(int n, std::chrono::hours updated = 0h) {
    const auto now = common::Now();
    std::string customer = sim_.AddCustomer({.firstName = "Guest", .lastName = std::to_string(n)});
    customers_.push_back(customer);
    return sim_.AddReservation({.state = "Started",
                                .accountId = customer,
                                .assignedResourceId = sim_.AddRoom(std::to_string(100 + n)),
                                .scheduledStartUtc = common::UTCStamp(now - 24h * 20),
                                .scheduledEndUtc = common::UTCStamp(now + 48h),
                                .updatedUtc = common::UTCStamp(now - updated)});
  }

  // A set hides duplicates, so a test that cares about items read twice must also compare the
  // list's size.
  static std::set<std::string> Ids(const Json& answer, const std::string& key) {
    std::set<std::string> ids;
    for (const auto& item : answer.at(key)) ids.insert(item.at("Id").get<std::string>());
    return ids;
  }

  sim::MewsSimulator sim_;
  std::vector<std::string> customers_;
};

TEST_F(MewsClientSimTest, ListingsReadEveryPage) {
  std::set<std::string> all;
  for (int i = 0; i < 249; ++i) all.insert(CheckedIn(i));
  all.insert(CheckedIn(249, 24h * 8));  // untouched for 8 days: still in the house
  auto client = Client();

  auto reservations = client.GetCheckedInReservations();
  ASSERT_TRUE(reservations) << reservations.error().message;
  EXPECT_EQ(Ids(*reservations, "Reservations"), all);
  auto pages = sim_.Requests("reservations/getAll/2023-06-06");
  // 250 reservations at 100 a page make pages of 100, 100 and 50.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_FALSE(pages[0].body["Limitation"].contains("Cursor"));
  // The cursor is the id of the last item on the first page, the 100th. Taking it from the sorted
  // set works because the simulator lists by ascending id until told otherwise.
  EXPECT_EQ(pages[1].body["Limitation"]["Cursor"], *std::next(all.begin(), 99));
  EXPECT_EQ(pages[0].body["Client"], "Velmaro 1.0");

  // All 250 ids fit in one batch of 1000, so this is about following pages and not about splitting
  // ids.
  auto customers = client.GetCustomers(customers_);
  ASSERT_TRUE(customers) << customers.error().message;
  EXPECT_EQ(Ids(*customers, "Customers"), std::set<std::string>(customers_.begin(), customers_.end()));

  auto rooms = client.GetResources({});
  ASSERT_TRUE(rooms) << rooms.error().message;
  EXPECT_EQ(rooms->at("Resources").size(), 250u);

  // Mews may page newest first: every item is still read once.
  sim_.SetNewestFirst(true);
  auto newestFirst = client.GetCheckedInReservations();
  ASSERT_TRUE(newestFirst) << newestFirst.error().message;
  EXPECT_EQ(Ids(*newestFirst, "Reservations"), all);
  // The set comparison above would miss an item that came twice; the size does not.
  EXPECT_EQ(newestFirst->at("Reservations").size(), all.size());
}

// With 150 guests the second page holds 50. If the listing returned the first 100 after a failure,
// callers would have no sign that anybody was missing.
TEST_F(MewsClientSimTest, AFailedPageFailsTheWholeListing) {
  for (int i = 0; i < 150; ++i) CheckedIn(i);
  auto client = Client();
  struct Case {
    const char* name;
    Fault fault;
    std::string error;
  };
  const Case kCases[] = {
      {"500 on the second page", Fault::Status500, "mews API error 500: "},
      {"garbage on the second page", Fault::Garbage, "unmarshal response: "},
      {"null on the second page", Fault::JSONNull, "unmarshal response: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sim_.ClearFaults();
    // skip = 1 lets the first page through, so the fault lands on the second.
    sim_.AddFault({.fault = c.fault, .operation = "customers/getAll", .skip = 1});
    auto customers = client.GetCustomers(customers_);
    ASSERT_FALSE(customers);
    EXPECT_TRUE(customers.error().message.starts_with(c.error)) << customers.error().message;
  }
  // A listing answered with null is not an empty hotel.
  sim_.ClearFaults();
  // This time the null comes as the first page.
  sim_.AddFault({.fault = Fault::JSONNull, .operation = "reservations/getAll/2023-06-06"});
  EXPECT_FALSE(client.GetCheckedInReservations());
}

// Mews's rate limit and its time-outs on long reads are waited out, not
// passed on as failures.
TEST_F(MewsClientSimTest, RateLimitsAndTimeoutsAreWeathered) {
  for (int i = 0; i < 150; ++i) CheckedIn(i);
  auto client = Client();
  // The first page passes and the second is refused twice before it succeeds, which makes the four
  // requests counted below: 200, 429, 429, 200.
  sim_.AddFault(
      {.fault = Fault::RateLimited, .operation = "customers/getAll", .retryAfterSeconds = 1, .skip = 1, .count = 2});
  auto customers = client.GetCustomers(customers_);
  ASSERT_TRUE(customers) << customers.error().message;
  EXPECT_EQ(customers->at("Customers").size(), 150u);
  auto asked = sim_.Requests("customers/getAll");
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[1].status, 429);
  EXPECT_EQ(asked[3].status, 200);

  sim_.ClearFaults();
  sim_.AddFault({.fault = Fault::RequestTimeout, .operation = "reservations/getAll/2023-06-06", .maxCount = 50});
  auto listed = client.GetCheckedInReservations();
  ASSERT_TRUE(listed) << listed.error().message;
  // Only the complete result is checked here, not how many requests it took.
  EXPECT_EQ(listed->at("Reservations").size(), 150u);
}

// Mews has discontinued the category extents of resources/getAll: they are
// never asked for, and categories come from their own operations.
TEST_F(MewsClientSimTest, RoomCategoriesWithoutTheDeprecatedExtents) {
  const std::string suite = sim_.AddCategory("Suite");
  const std::string room = sim_.AddRoom("501", suite);
  // 502 has no category, which is why exactly one assignment is expected below.
  sim_.AddRoom("502");
  auto client = Client();
  // Both passes must give the same rooms and categories, whether or not the simulator would still
  // serve the extents.
  for (bool extents : {true, false}) {
    SCOPED_TRACE(extents ? "extents served" : "extents not served");
    sim_.SetCategoryExtents(extents);
    // Needed so that at(0) below is this pass's own request.
    sim_.ClearRequests();
    auto rooms = client.GetResources({});
    ASSERT_TRUE(rooms) << rooms.error().message;
    ASSERT_EQ(rooms->at("ResourceCategories").size(), 1u);
    EXPECT_EQ(rooms->at("ResourceCategories")[0]["Names"]["en-US"], "Suite");
    ASSERT_EQ(rooms->at("ResourceCategoryAssignments").size(), 1u);
    EXPECT_EQ(rooms->at("ResourceCategoryAssignments")[0]["ResourceId"], room);
    EXPECT_FALSE(sim_.Requests("resourceCategories/getAll").empty());
    EXPECT_EQ(sim_.Requests("resources/getAll").at(0).body["Extent"], (Json{{"Resources", true}}));
  }
  // Rooms asked for by ID (the webhook path) need no categories.
  sim_.ClearRequests();
  ASSERT_TRUE(client.GetResources({room}));
  EXPECT_TRUE(sim_.Requests("services/getAll").empty());

  // Categories that cannot be read leave the rooms without them.
  sim_.AddFault({.fault = Fault::Status500, .operation = "resourceCategories/getAll"});
  testing::internal::CaptureStderr();
  auto rooms = client.GetResources({});
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[mewsconn] Error fetching resource categories: "),
            std::string::npos);
  ASSERT_TRUE(rooms);
  EXPECT_EQ(rooms->at("Resources").size(), 2u);
  EXPECT_TRUE(rooms->at("ResourceCategories").empty());
  // This key separates a failed read from a hotel that simply has no categories; the list is empty
  // in both cases.
  EXPECT_TRUE(rooms->contains("CategoriesUnread"));
}

TEST_F(MewsClientSimTest, MewsRefusesWhatItWouldRefuse) {
  struct Case {
    const char* name;
    MewsClient client;
    std::string error;
  };
  // The last client has no CA file, so the connection fails before its tokens are looked at. That
  // is why a transport error is expected there and not a 401.
  Case cases[] = {
      {"no client name", Client(""), "mews API error 400: "},
      {"wrong token",
       MewsClient(sim_.PlatformAddress(), "wrong", "wrong", "Velmaro",
                  common::ClientOptions{.timeout = 5s, .caFile = sim::MewsSimulator::TestCAFile()}),
       "mews API error 401: "},
      {"untrusted certificate", MewsClient(sim_.PlatformAddress(), "c", "a", "Velmaro"), "http request: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.client.GetResources({});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with(c.error)) << got.error().message;
  }
}

}  // namespace
}  // namespace velmaro::mewsconn
