/*
 * Drives a simulated hotel-system API over real TLS and checks both what it answers and what it
 * sends out. Most tests share a fixture that starts one simulator per test, seeds it through
 * direct calls, reads it back through HTTP posts and compares ids. Webhook tests add a loopback
 * receiver whose server thread stores incoming messages under a mutex. An edit's result reports
 * its delivery, so a test can read the receiver straight after an edit, except where delayed
 * re-sends make it wait. Switches and faults stay in force on a simulator once set, so the order
 * of calls within a test matters.
 */
#include "mews_sim.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/json.h"
#include "tls_serving.h"

#include <gtest/gtest.h>

namespace velmaro::sim {
namespace {

using namespace std::chrono_literals;
using common::Json;
using Fault = MewsSimulator::Fault;

// Gives the UTC text for a moment that many hours from now; negative values lie in the past. The
// clock is read on each call, so two stamps with the same offset need not be equal.
std::string Stamp(std::chrono::hours fromNow) { return common::UTCStamp(common::Now() + fromNow); }

// A client of the Connector API as an integration would be, verifying TLS
// against the test CA.
class MewsSimTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a simulator
  // that did not start.
  void SetUp() override { ASSERT_TRUE(sim_.Start()); }

  // The fields a request is expected to carry, read from the simulator's own options so that they
  // match whatever credentials it was built with. Tests that need a bad request overwrite or erase
  // fields of this object.
  Json Auth() const {
    return Json{{"ClientToken", sim_.GetOptions().clientToken},
                {"AccessToken", sim_.GetOptions().accessToken},
                {"Client", "Velmaro test"}};
  }

  // Lays `fields` over the valid credentials, key by key at the top level only: a nested object
  // replaces the whole earlier value. A null is sent as null and does not remove the key, so
  // leaving a field out takes a hand-built body.
  common::HttpResult Post(const std::string& operation, const Json& fields) {
    Json body = Auth();
    for (const auto& [k, v] : fields.items()) body[k] = v;
    return client_.Post(sim_.PlatformAddress() + "/api/connector/v1/" + operation, "application/json",
                        common::WriteJSON(body));
  }

  // For requests that should succeed. It uses EXPECT because GoogleTest's ASSERT macros return
  // without a value and so cannot stand in a function with a result. On failure the test is marked
  // failed, with the body or transport error shown, and the caller goes on with an empty object.
  Json Answer(const std::string& operation, const Json& fields) {
    auto r = Post(operation, fields);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message);
    auto parsed = r ? common::ParseJSON(r->body) : std::nullopt;
    return parsed ? *parsed : Json::object();
  }

  // Keeps the order of the answer. The paging tests rely on that; tests that do not care about
  // order sort the result themselves.
  static std::vector<std::string> Ids(const Json& answer, const std::string& key) {
    std::vector<std::string> ids;
    for (const auto& item : answer[key]) ids.push_back(item["Id"].get<std::string>());
    return ids;
  }

  // Seeds a whole stay: a new customer, a new room and the reservation linking them, whose id is
  // returned. Times are offsets from now, and `updated` defaults to now. Since no two calls share
  // a customer or room, tests about sharing build their reservations by hand.
  std::string Guest(const std::string& state, std::chrono::hours start, std::chrono::hours end,
                    std::chrono::hours updated = 0h) {
    std::string customer = sim_.AddCustomer({.firstName = "Ann", .lastName = "Lee", .languageCode = "de-DE"});
    // The counter starts at 10, so the first room of a test is "110", the next "111", and so on.
    std::string room = sim_.AddRoom("1" + std::to_string(rooms_++));
    return sim_.AddReservation({.state = state,
                                .accountId = customer,
                                .assignedResourceId = room,
                                .scheduledStartUtc = Stamp(start),
                                .scheduledEndUtc = Stamp(end),
                                .updatedUtc = Stamp(updated)});
  }

  // Declared before the client, so it is destroyed after it: members are destroyed in reverse
  // order.
  MewsSimulator sim_;
  // One client serves the whole test. Its timeout must stay well above the 300 ms delay of the
  // slow-answer test, or that request would fail instead of arriving late.
  common::HttpClient client_{common::ClientOptions{.timeout = 5000ms, .caFile = MewsSimulator::TestCAFile()}};
  // Shared by every helper that numbers rooms, including the booking lambda of the company test,
  // so names do not repeat within a test.
  int rooms_ = 10;
};

// Each refused case departs from an acceptable request in one respect, so its status can be put
// down to that. The last case is accepted, which shows that the common parts, the tokens, the
// Limitation and the path, are not what causes the refusals.
TEST_F(MewsSimTest, RefusesRequestsMewsWouldRefuse) {
  const Json limit{{"Count", 10}};
  const Json window{{"StartUtc", Stamp(-1h)}, {"EndUtc", Stamp(1h)}};
  // One more than the 1000 ids a filter may hold. The ids match nothing, but the request must be
  // refused for its size before that could matter.
  std::vector<std::string> tooMany(1001, "x");
  struct Case {
    const char* name;
    std::string operation;
    Json body;  // merged over valid tokens and Client
    long status;
  };
  // The too-long window runs from 93 days ago to one day ahead, 94 days in all. Three calendar
  // months span at most 92 days, so it is over the limit on whatever date the test runs.
  const Case kCases[] = {
      {"wrong access token", "configuration/get", {{"AccessToken", "nope"}}, 401},
      {"empty client token", "configuration/get", {{"ClientToken", ""}}, 401},
      {"no Client", "configuration/get", {{"Client", nullptr}}, 400},
      {"no Limitation", "services/getAll", Json::object(), 400},
      {"Count over 1000", "services/getAll", {{"Limitation", {{"Count", 1001}}}}, 400},
      {"reservations without a filter", "reservations/getAll/2023-06-06", {{"Limitation", limit}}, 400},
      {"more than 1000 ids",
       "reservations/getAll/2023-06-06",
       {{"Limitation", limit}, {"ReservationIds", tooMany}},
       400},
      {"window over three months",
       "reservations/getAll/2023-06-06",
       {{"Limitation", limit}, {"CollidingUtc", {{"StartUtc", Stamp(-24h * 93)}, {"EndUtc", Stamp(24h)}}}},
       400},
      {"categories without ServiceIds", "resourceCategories/getAll", {{"Limitation", limit}}, 400},
      {"assignments without category ids", "resourceCategoryAssignments/getAll", {{"Limitation", limit}}, 400},
      {"unknown operation", "rooms/getAll", {{"Limitation", limit}}, 404},
      {"a valid window", "reservations/getAll/2023-06-06", {{"Limitation", limit}, {"UpdatedUtc", window}}, 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json body = Auth();
    // Null in the table means "leave the field out", which is how the case without a Client is
    // made. An empty string is a different case: the field is sent, but blank.
    for (const auto& [k, v] : c.body.items()) {
      if (v.is_null()) {
        body.erase(k);
      } else {
        body[k] = v;
      }
    }
    // Posts directly, because the fixture's Post would put the erased field back from the valid
    // credentials.
    auto r = client_.Post(sim_.PlatformAddress() + "/api/connector/v1/" + c.operation, "application/json",
                          common::WriteJSON(body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status != 200) {
      EXPECT_TRUE(common::ParseJSON(r->body)->contains("Message")) << r->body;
    }
  }
  // Refused requests are recorded as well. Three table rows call this operation, the two bad
  // tokens and the missing Client, and the log keeps their order, so the first entry is the wrong
  // access token. Adding another such row changes the count.
  auto recorded = sim_.Requests("configuration/get");
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].status, 401);
}

// Four stays are arranged so that the filters disagree about them. The long stay is the telling
// one: it is in the house now but was last updated 8 days ago, so a query by update time over 7
// days misses it while a query by colliding time finds it.
TEST_F(MewsSimTest, ReservationFilters) {
  const std::string current = Guest("Started", -48h, 48h);
  const std::string longStay = Guest("Started", -24h * 20, 24h * 5, -24h * 8);  // untouched for 8 days
  const std::string left = Guest("Processed", -72h, -1h);
  const std::string future = Guest("Confirmed", 24h * 30, 24h * 32);
  const Json limit{{"Count", 100}};
  // Ends a day ahead, so that stays stamped "now" while seeding fall well inside the window.
  const Json lastWeek{{"StartUtc", Stamp(-24h * 7)}, {"EndUtc", Stamp(24h)}};
  // 88 days back and one ahead make 89 days. The shortest run of three calendar months, such as 1
  // February to 1 May outside a leap year, is also 89 days, so the window stays within the limit
  // all year round.
  const Json aroundNow{{"StartUtc", Stamp(-24h * 88)}, {"EndUtc", Stamp(24h)}};
  struct Case {
    const char* name;
    Json filter;
    std::vector<std::string> want;
  };
  // Filters narrow each other: two ids with State Processed leave only the stay that meets both.
  // The last row shows that States alone is filter enough, where a request with none is refused.
  const Case kCases[] = {
      {"by ids", {{"ReservationIds", {left, future}}}, {left, future}},
      {"updated in the last week", {{"UpdatedUtc", lastWeek}}, {current, left, future}},
      {"started, updated in the last week", {{"UpdatedUtc", lastWeek}, {"States", {"Started"}}}, {current}},
      {"started, colliding with now", {{"CollidingUtc", aroundNow}, {"States", {"Started"}}}, {current, longStay}},
      {"ids and states", {{"ReservationIds", {current, left}}, {"States", {"Processed"}}}, {left}},
      {"started, no time filter", {{"States", {"Started"}}}, {current, longStay}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json fields = c.filter;
    fields["Limitation"] = limit;
    auto got = Ids(Answer("reservations/getAll/2023-06-06", fields), "Reservations");
    // The listing's order is left to the paging tests; here both sides are sorted so that only
    // membership counts.
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// Five stays read two at a time must come as pages of 2, 2 and 1, with nothing repeated or skipped
// at the joins.
TEST_F(MewsSimTest, PagesFollowTheCursorUntilAShortPage) {
  std::vector<std::string> all;
  for (int i = 0; i < 5; ++i) all.push_back(Guest("Started", -1h, 24h));
  // The listing runs in ascending Id order, not in the order of creation, so the expected list is
  // sorted while the pages are later compared as they came.
  std::sort(all.begin(), all.end());

  std::vector<std::string> seen;
  // The first request has no Cursor and so starts at the beginning; the loop adds one for each
  // later page.
  Json limitation{{"Count", 2}};
  std::vector<size_t> sizes;
  // The cap ends the loop should the cursor fail to advance; the size check afterwards would then
  // report the extra pages.
  for (int page = 0; page < 10; ++page) {
    Json answer =
        Answer("reservations/getAll/2023-06-06", {{"States", {"Started"}},
                                                  {"UpdatedUtc", {{"StartUtc", Stamp(-1h)}, {"EndUtc", Stamp(1h)}}},
                                                  {"Limitation", limitation}});
    auto ids = Ids(answer, "Reservations");
    sizes.push_back(ids.size());
    seen.insert(seen.end(), ids.begin(), ids.end());
    // The cursor is the Id of the last item listed, and null only for an empty page. The final
    // page here, with one item, still has a cursor, so a reader must stop on a short page and not
    // wait for null.
    if (ids.empty()) {
      EXPECT_TRUE(answer["Cursor"].is_null());
    } else {
      EXPECT_EQ(answer["Cursor"], ids.back());
    }
    // Checked before the cursor is carried over. With an even number of stays, say four, the pages
    // would be 2, 2 and 0, and the empty one would end the loop.
    if (ids.size() < 2) break;
    limitation["Cursor"] = answer["Cursor"];
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
  EXPECT_EQ(seen, all);
}

// The same category data can be read in two ways, as extents of the resource listing or through
// operations of its own. The test reads it the first way, switches that off, and then walks the
// second.
TEST_F(MewsSimTest, CategoriesFromExtentsOrFromTheirOwnOperations) {
  const std::string suite = sim_.AddCategory("Suite");
  const std::string room = sim_.AddRoom("501", suite);
  const Json extent{{"Resources", true}, {"ResourceCategories", true}, {"ResourceCategoryAssignments", true}};

  Json withExtents = Answer("resources/getAll", {{"Extent", extent}, {"Limitation", {{"Count", 10}}}});
  // A fatal check, because the next line indexes the first element.
  ASSERT_EQ(withExtents["ResourceCategories"].size(), 1u);
  EXPECT_EQ(withExtents["ResourceCategories"][0]["Names"]["en-US"], "Suite");
  ASSERT_EQ(withExtents["ResourceCategoryAssignments"].size(), 1u);
  EXPECT_EQ(withExtents["ResourceCategoryAssignments"][0]["ResourceId"], room);

  // The identical request still succeeds with the switch off. The two lists come back present but
  // empty, so a client gets no error to tell it that it must use the other operations.
  sim_.SetCategoryExtents(false);
  Json without = Answer("resources/getAll", {{"Extent", extent}, {"Limitation", {{"Count", 10}}}});
  EXPECT_EQ(without["Resources"].size(), 1u);
  EXPECT_TRUE(without["ResourceCategories"].empty());
  EXPECT_TRUE(without["ResourceCategoryAssignments"].empty());

  // The second route is a chain: service ids are needed to ask for categories, and category ids to
  // ask for assignments. A simulator with no added services has exactly one.
  auto services = Ids(Answer("services/getAll", {{"Limitation", {{"Count", 10}}}}), "Services");
  ASSERT_EQ(services.size(), 1u);
  auto categories = Answer("resourceCategories/getAll", {{"ServiceIds", services}, {"Limitation", {{"Count", 10}}}});
  EXPECT_EQ(Ids(categories, "ResourceCategories"), std::vector<std::string>{suite});
  auto assignments =
      Answer("resourceCategoryAssignments/getAll", {{"ResourceCategoryIds", {suite}}, {"Limitation", {{"Count", 10}}}});
  ASSERT_EQ(assignments["ResourceCategoryAssignments"].size(), 1u);
  EXPECT_EQ(assignments["ResourceCategoryAssignments"][0]["CategoryId"], suite);
}

// Faults persist until cleared or used up, so the loop clears them before each case. The final
// case must stay last: it lets one request pass, and the request after the loop is the second one,
// which has to fail.
TEST_F(MewsSimTest, Faults) {
  struct Case {
    const char* name;
    MewsSimulator::FaultSpec fault;
    long status;
    std::string body;  // exact body; empty: not checked
    std::string retryAfter;
  };
  // Two of the faults answer with status 200 and a useless body, one of HTML and one of the JSON
  // value null, so a client cannot rely on the status alone. The other-operation row shows that a
  // fault bound to one operation leaves the rest untouched.
  const Case kCases[] = {
      {"500", {.fault = Fault::Status500}, 500, "", ""},
      {"429", {.fault = Fault::RateLimited, .retryAfterSeconds = 7}, 429, "", "7"},
      {"garbage", {.fault = Fault::Garbage}, 200, "<html><body>Service Unavailable</body></html>", ""},
      {"null", {.fault = Fault::JSONNull}, 200, "null", ""},
      {"other operation only", {.fault = Fault::Status500, .operation = "customers/getAll"}, 200, "", ""},
      {"after the first request", {.fault = Fault::Status500, .skip = 1}, 200, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sim_.ClearFaults();
    sim_.AddFault(c.fault);
    auto r = Post("configuration/get", Json::object());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    // An absent header reads as an empty string, so the rows with an empty expectation also check
    // that no delay is announced.
    EXPECT_EQ(r->Header("Retry-After").value_or(""), c.retryAfter);
  }
  // The skipped fault applies from the second request on.
  auto second = Post("configuration/get", Json::object());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 500);

  sim_.ClearFaults();
  // Unlike the other faults, this one ends in the true answer, only late. Just the lower bound of
  // the time is checked, since a busy machine may add any amount on top.
  sim_.AddFault({.fault = Fault::Slow, .delay = 300ms});
  const auto start = std::chrono::steady_clock::now();
  auto slow = Post("configuration/get", Json::object());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_TRUE(slow);
  EXPECT_EQ(common::ParseJSON(slow->body)->at("Enterprise").at("Name"), sim_.GetOptions().hotelName);
}

// A loopback stand-in for the connector's webhook route.
class Receiver {
 public:
  // Port 0 lets the system pick a free port, so receivers do not clash. Listening comes before the
  // thread starts, which makes the port known and lets early connections queue until serving
  // begins. The handler refers to members declared after the server, which is fine because it
  // cannot run before this body, when they all exist.
  Receiver() : server_([this](const common::Request& r) { return take(r); }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  // Stopping first makes the serving call return, so that the join can finish. The thread must be
  // joined before the members go: the handler uses them, and destroying a joinable thread ends the
  // program.
  ~Receiver() {
    server_.Stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/webhook/mews"; }
  // Returns a copy taken under the lock, so the caller can index it freely while further messages
  // arrive. A later message shows up only in a new call.
  std::vector<common::Request> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Whether `n` messages arrived within `timeout`.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) {
    // The condition is tested before waiting and after each wake-up, so messages that came earlier
    // count and a spurious wake-up does no harm. The result is false only if fewer than `n` have
    // come when the time is up.
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  }

 private:
  // The message is stored before the answer goes back. A sender that has seen status 200 can
  // therefore be sure that Received already includes it, which is what lets most tests check
  // without waiting.
  common::Response take(const common::Request& r) {
    {
      std::lock_guard lock(mu_);
      received_.push_back(r);
    }
    // Notifies after the lock is released, so a woken waiter can take the mutex at once.
    arrived_.notify_all();
    return common::Response::JSON(200, Json{{"status", "ok"}});
  }
  common::HttpServer server_;
  std::thread thread_;
  // Guards the message list, which the server side writes and the test thread reads.
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<common::Request> received_;
};

// A message's events as "Discriminator Id", in order.
std::vector<std::string> EventsOf(const Json& body) {
  std::vector<std::string> events;
  // `at` throws on a missing key, so a malformed message breaks the test instead of giving a
  // shorter list.
  for (const auto& e : body.at("Events")) {
    events.push_back(e.at("Discriminator").get<std::string>() + " " + e.at("Value").at("Id").get<std::string>());
  }
  return events;
}

// Takes the events from the raw body as it came over the wire. A body that does not parse gives
// the same empty list as a message with no events.
std::vector<std::string> EventsOf(const common::Request& delivered) {
  auto body = common::ParseJSON(delivered.body);
  return body ? EventsOf(*body) : std::vector<std::string>{};
}

// Takes its argument by value, so the caller's vector keeps its order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Walks one reservation through its life, from confirmed to started, moved and checked out, with a
// language change of its guest in between. The steps build on each other and must run in this
// order.
TEST_F(MewsSimTest, ScriptedChangesUpdateTheDataAndSendWebhooks) {
  Receiver receiver;
  // The ampersand is deliberate: it separates query parameters, so the token arrives whole only if
  // it is escaped in the URL. Unescaped, the receiver would read just "s3cret".
  sim_.SetWebhookTarget(receiver.URL(), "s3cret&x");
  const std::string reservation = Guest("Confirmed", -1h, 48h);
  const std::string customer = sim_.GetReservation(reservation)->at("AccountId");
  const std::string otherRoom = sim_.AddRoom("999");

  struct Step {
    const char* name;
    std::function<common::Result<MewsSimulator::Webhook>()> act;
    std::string discriminator;
    std::string eventId;
    // A property of the reservation to compare after the step. Empty means there is none to check,
    // as for the language, which belongs to the customer.
    std::string field;
    Json value;
  };
  // The lambdas only capture; nothing changes until the loop calls them, one step at a time.
  const Step kSteps[] = {
      {"check in", [&] { return sim_.CheckIn(reservation); }, "ServiceOrderUpdated", reservation, "State", "Started"},
      {"move", [&] { return sim_.MoveRoom(reservation, otherRoom); }, "ServiceOrderUpdated", reservation,
       "AssignedResourceId", otherRoom},
      {"language", [&] { return sim_.SetLanguage(customer, "fr-FR"); }, "CustomerUpdated", customer, "", nullptr},
      {"check out", [&] { return sim_.CheckOut(reservation); }, "ServiceOrderUpdated", reservation, "State",
       "Processed"},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    auto hook = step.act();
    ASSERT_TRUE(hook);
    EXPECT_EQ(hook->status, 200);
    // The result reports status 200, so the receiver has already stored the message and the last
    // one is the one just sent.
    auto got = receiver.Received().back();
    EXPECT_EQ(got.Query("Token").value_or(""), "s3cret&x");
    auto body = common::ParseJSON(got.body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["Events"][0]["Discriminator"], step.discriminator);
    EXPECT_EQ((*body)["Events"][0]["Value"]["Id"], step.eventId);
    if (!step.field.empty()) {
      EXPECT_EQ(sim_.GetReservation(reservation)->at(step.field), step.value);
    }
  }
  // The language is not part of the reservation, so the change is confirmed through the customer
  // listing.
  Json customers =
      Answer("customers/getAll",
             {{"CustomerIds", {customer}}, {"Extent", {{"Customers", true}}}, {"Limitation", {{"Count", 1}}}});
  EXPECT_EQ(customers["Customers"][0]["LanguageCode"], "fr-FR");

  sim_.AddFault({.fault = Fault::DropWebhooks});
  // The reservation is already checked out, yet checking it in again succeeds: the simulator does
  // not insist on a sensible order of states. The change goes through and only its message is
  // lost, so the receiver still holds the 4 messages of the steps above.
  auto dropped = sim_.CheckIn(reservation);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->dropped);
  EXPECT_EQ(receiver.Received().size(), 4u);
  // An unknown id is an error result, distinct from a change whose webhook was dropped.
  EXPECT_FALSE(sim_.CheckIn("no-such-reservation"));
}

// Covers messages that announce a reservation although nothing a reader of stays would use has
// changed. One customer gets three reservations, current, past and coming, to see which of them an
// edit names.
TEST_F(MewsSimTest, EditsTheConnectorDoesNotReadStillSendServiceOrderUpdated) {
  Receiver receiver;
  sim_.SetWebhookTarget(receiver.URL(), "");
  // Last updated an hour ago rather than now, so that an unwanted refresh of the timestamp would
  // show in the comparison at the end.
  const std::string staying = Guest("Started", -24h, 24h, -1h);
  const Json stayingBefore = *sim_.GetReservation(staying);
  const std::string customer = stayingBefore.at("AccountId");
  const std::string departed = sim_.AddReservation({.state = "Processed",
                                                    .accountId = customer,
                                                    .assignedResourceId = stayingBefore.at("AssignedResourceId"),
                                                    .scheduledStartUtc = Stamp(-24h * 10),
                                                    .scheduledEndUtc = Stamp(-24h * 8),
                                                    .updatedUtc = Stamp(-24h * 8)});
  // The coming stay must not appear in any expected list; it is there to be left out.
  sim_.AddReservation({.state = "Confirmed",
                       .accountId = customer,
                       .scheduledStartUtc = Stamp(24h * 30),
                       .scheduledEndUtc = Stamp(24h * 32)});

  // A note on a stay that has long ended: a new UpdatedUtc and nothing else.
  const Json before = *sim_.GetReservation(departed);
  auto touched = sim_.TouchReservation(departed);
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->status, 200);
  EXPECT_EQ(EventsOf(touched->body), std::vector<std::string>{"ServiceOrderUpdated " + departed});
  Json after = *sim_.GetReservation(departed);
  // Compared as parsed times and not as text. The old stamp is 8 days back, so the result does not
  // hang on how finely the clock is written.
  EXPECT_GT(*common::ParseRFC3339(after.at("UpdatedUtc").get<std::string>()),
            *common::ParseRFC3339(before.at("UpdatedUtc").get<std::string>()));
  // With the one permitted difference evened out, comparing the whole objects proves that no other
  // field changed.
  after["UpdatedUtc"] = before.at("UpdatedUtc");
  EXPECT_EQ(after, before);
  EXPECT_FALSE(sim_.TouchReservation("no-such-reservation"));

  // Customer edits name the customer's current and past stays, not the coming one.
  const std::vector<std::string> customerOnly = {"CustomerUpdated " + customer};
  // Sorted because the order among the reservation events is not fixed by this test. That the
  // customer event comes first is checked separately below.
  const std::vector<std::string> withStays =
      Sorted({"CustomerUpdated " + customer, "ServiceOrderUpdated " + staying, "ServiceOrderUpdated " + departed});
  struct Case {
    const char* name;
    bool on;
    std::function<common::Result<MewsSimulator::Webhook>()> edit;
    std::vector<std::string> want;
  };
  // The same kind of edit runs with the switch off and on. Each row sets a value the customer does
  // not have yet, so every edit is a real change.
  const Case kCases[] = {
      {"language, switch off", false, [&] { return sim_.SetLanguage(customer, "fr-FR"); }, customerOnly},
      {"language, switch on", true, [&] { return sim_.SetLanguage(customer, "it-IT"); }, withStays},
      {"name, switch on", true, [&] { return sim_.SetName(customer, "Anna", "Lee-Berg"); }, withStays},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sim_.SetServiceOrderUpdatedOnCustomerEdit(c.on);
    // Counted before the edit, so that the check afterwards can show that several events travel in
    // a single message and not in one message each.
    const size_t delivered = receiver.Received().size();
    auto hook = c.edit();
    ASSERT_TRUE(hook);
    EXPECT_EQ(Sorted(EventsOf(hook->body)), c.want);
    EXPECT_EQ(EventsOf(hook->body).front(), "CustomerUpdated " + customer);
    ASSERT_EQ(receiver.Received().size(), delivered + 1) << "one message per edit";
    EXPECT_EQ(EventsOf(receiver.Received().back()), EventsOf(hook->body));
  }
  // Though the customer edits named this stay in their events, its update time did not move. A
  // query by UpdatedUtc would therefore not pick the stay up because of such an edit.
  EXPECT_EQ(sim_.GetReservation(staying)->at("UpdatedUtc"), stayingBefore.at("UpdatedUtc"));
}

// With extra events on, one check-in yields four events: the real one twice, one for a customer
// and one for a resource. A receiver has to cope with duplicates, with unrelated entries, and with
// a first entry that is not the one it wants.
TEST_F(MewsSimTest, ExtraEventsSurroundTheRealOnes) {
  Receiver receiver;
  sim_.SetWebhookTarget(receiver.URL(), "");
  const std::string reservation = Guest("Confirmed", -1h, 48h);
  const std::string mine = "ServiceOrderUpdated " + reservation;

  sim_.SetExtraEvents(true);
  ASSERT_TRUE(sim_.CheckIn(reservation));
  auto events = EventsOf(receiver.Received().back());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_NE(events.front(), mine) << "an unrelated event comes first";
  EXPECT_EQ(std::count(events.begin(), events.end(), mine), 2);
  for (const char* other : {"CustomerUpdated ", "ResourceUpdated "}) {
    SCOPED_TRACE(other);
    auto it = std::find_if(events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(other); });
    ASSERT_NE(it, events.end());
    // The margin of 30 tells a real Id from a blank or a short placeholder. A 36-character Id
    // after "CustomerUpdated " makes 52 characters, against the 46 that must be exceeded.
    EXPECT_GT(it->size(), std::string(other).size() + 30) << "carries an Id: " << *it;
  }

  // Once switched off, the next message carries the one real event again, so the setting leaves
  // nothing behind.
  sim_.SetExtraEvents(false);
  ASSERT_TRUE(sim_.CheckOut(reservation));
  EXPECT_EQ(EventsOf(receiver.Received().back()), std::vector<std::string>{mine});
}

// Holding separates the moment of a change from the moment its message arrives, and releasing in
// reverse makes later changes arrive first. Both rounds use the same three stays and count
// messages from where the round began.
TEST_F(MewsSimTest, HeldWebhooksGoOutOnReleaseInEitherOrder) {
  Receiver receiver;
  sim_.SetWebhookTarget(receiver.URL(), "");
  const std::vector<std::string> ids = {Guest("Started", -1h, 24h), Guest("Started", -1h, 24h),
                                        Guest("Started", -1h, 24h)};
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reversed" : "in order");
    const size_t before = receiver.Received().size();
    // Needed in each round, since the release at the end of the previous one also ended the hold.
    sim_.HoldWebhooks();
    for (const auto& id : ids) {
      auto hook = sim_.TouchReservation(id);
      ASSERT_TRUE(hook);
      EXPECT_TRUE(hook->held);
      // Zero means that no delivery was tried yet; the real status comes with the release.
      EXPECT_EQ(hook->status, 0);
    }
    EXPECT_EQ(receiver.Received().size(), before);

    // Releasing returns one record per message, in the order sent. That order is checked here and
    // again at the receiver, so the report and the actual arrivals must agree.
    auto released = sim_.ReleaseWebhooks(reverse);
    std::vector<std::string> want;
    for (const auto& id : ids) want.push_back("ServiceOrderUpdated " + id);
    if (reverse) std::reverse(want.begin(), want.end());
    std::vector<std::string> answered;
    for (const auto& hook : released) {
      EXPECT_FALSE(hook.held);
      EXPECT_EQ(hook.status, 200);
      answered.push_back(EventsOf(hook.body).front());
    }
    EXPECT_EQ(answered, want);
    std::vector<std::string> arrived;
    auto received = receiver.Received();
    for (size_t i = before; i < received.size(); ++i) arrived.push_back(EventsOf(received[i]).front());
    EXPECT_EQ(arrived, want);
  }
  // Releasing ends the hold.
  auto direct = sim_.CheckOut(ids[0]);
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->held);
  EXPECT_EQ(direct->status, 200);
  // With nothing held, a release is harmless and returns an empty list.
  EXPECT_TRUE(sim_.ReleaseWebhooks().empty());
  auto log = sim_.Webhooks();
  // The log keeps the held entry and adds another when it is released. Two rounds of three give 6
  // held entries; the 6 releases and the one direct check-out give 7 with status 200.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& w) { return w.held; }), 6);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& w) { return w.status == 200; }), 7);
}

TEST_F(MewsSimTest, WebhooksAreSentAgainAfterTheDelay) {
  Receiver receiver;
  sim_.SetWebhookTarget(receiver.URL(), "");
  const std::string first = Guest("Confirmed", -1h, 24h);
  const std::string second = Guest("Confirmed", -1h, 24h);
  // Set before the edits, since it is their messages that are to be repeated.
  sim_.SetWebhookResend(200ms);
  // The first message is lost on the way; Mews sends it again all the same.
  sim_.AddFault({.fault = Fault::DropWebhooks, .count = 1});
  // The fault is limited to one message, so this check-in loses its message and the following one
  // gets through.
  auto lost = sim_.CheckIn(first);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->dropped);
  auto sent = sim_.CheckIn(second);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->dropped);
  EXPECT_EQ(sent->status, 200);

  // Three arrivals are expected: the second message at first sending, then the repeats of both.
  // The lost one arrives for the first time as a repeat, so it comes after a message sent later
  // than it. The 5 s limit is only a ceiling for slow machines.
  ASSERT_TRUE(receiver.WaitFor(3, 5s));
  auto received = receiver.Received();
  EXPECT_EQ(common::ParseJSON(received[0].body), sent->body);
  EXPECT_EQ(common::ParseJSON(received[1].body), lost->body);
  EXPECT_EQ(common::ParseJSON(received[2].body), sent->body);
  // Twice the re-send delay, long enough for a repeat of a repeat to show if there were one.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(receiver.Received().size(), 3u) << "each message is sent again once";
  auto log = sim_.Webhooks();
  // The log has one entry more than the receiver, because the dropped attempt is logged too: two
  // first attempts, then two repeats.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_FALSE(log[0].resent || log[1].resent);
  EXPECT_TRUE(log[2].resent && log[3].resent);
  EXPECT_EQ(log[3].status, 200);

  // Stop does not wait for pending re-sends, and drops them.
  sim_.SetWebhookResend(10s);
  ASSERT_TRUE(sim_.TouchReservation(first));
  const auto stopping = std::chrono::steady_clock::now();
  sim_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
  // The 3 earlier messages plus the first sending of the touch just made; its repeat did not
  // arrive.
  EXPECT_EQ(receiver.Received().size(), 4u);
}

// The room is not a key to a single stay: two guests hold one room at once, and checking out the
// first must leave the second in place, still started and still in that room.
TEST_F(MewsSimTest, TwoStaysMayShareARoom) {
  const std::string first = Guest("Started", -24h, 48h);
  const std::string room = sim_.GetReservation(first)->at("AssignedResourceId");
  const std::string companion = sim_.AddCustomer({.firstName = "Bo", .lastName = "Lee"});
  const std::string second = sim_.AddReservation({.state = "Started",
                                                  .accountId = companion,
                                                  .assignedResourceId = room,
                                                  .scheduledStartUtc = Stamp(-24h),
                                                  .scheduledEndUtc = Stamp(24h)});
  // Used before and after the check-out, so the difference between the two answers comes from the
  // data alone.
  const Json started{{"States", {"Started"}}, {"Limitation", {{"Count", 10}}}};
  EXPECT_EQ(Sorted(Ids(Answer("reservations/getAll/2023-06-06", started), "Reservations")), Sorted({first, second}));

  ASSERT_TRUE(sim_.CheckOut(first));
  EXPECT_EQ(Ids(Answer("reservations/getAll/2023-06-06", started), "Reservations"), std::vector<std::string>{second});
  EXPECT_EQ(sim_.GetReservation(first)->at("State"), "Processed");
  EXPECT_EQ(sim_.GetReservation(second)->at("AssignedResourceId"), room);
}

// Each case is one fault followed by a sequence of requests, which shows which requests the fault
// counts and when it wears off. Two stays with two customers exist throughout, so an undisturbed
// listing has 2 items.
TEST_F(MewsSimTest, ListingFaultsApplyToTheRequestsTheyCount) {
  Guest("Started", -1h, 24h);
  Guest("Started", -1h, 24h);
  const std::string kReservations = "reservations/getAll/2023-06-06";
  const std::string kCustomers = "customers/getAll";
  struct Step {
    std::string operation;
    // Zero sends no Limitation at all, as for the configuration request, which is not a listing.
    int count;  // Limitation.Count
    long status;
    int items;  // listed items; -1: not checked
  };
  struct Case {
    const char* name;
    MewsSimulator::FaultSpec fault;
    std::vector<Step> steps;
  };
  // Skip and count together pick a slice: skip 1 and count 1 hit the second request only. Without
  // a count the fault goes on. With maxCount 100 a page of 101 times out and one of 100 passes, so
  // a client can recover by asking for less. The bare timeout spares configuration/get, while the
  // status fault counts requests across operations: one for reservations and one for customers use
  // up its two.
  const Case kCases[] = {
      {"empty reservations once",
       {.fault = Fault::EmptyListing, .count = 1},
       {{kReservations, 10, 200, 0}, {kReservations, 10, 200, 2}, {kCustomers, 10, 200, 2}}},
      {"empty the second answer only",
       {.fault = Fault::EmptyListing, .skip = 1, .count = 1},
       {{kReservations, 10, 200, 2}, {kReservations, 10, 200, 0}, {kReservations, 10, 200, 2}}},
      {"empty customers",
       {.fault = Fault::EmptyListing, .operation = kCustomers},
       {{kReservations, 10, 200, 2}, {kCustomers, 10, 200, 0}, {kCustomers, 10, 200, 0}}},
      {"408 for pages over 100",
       {.fault = Fault::RequestTimeout, .maxCount = 100},
       {{kReservations, 1000, 408, -1}, {kReservations, 101, 408, -1}, {kReservations, 100, 200, 2}}},
      {"408 for every listing",
       {.fault = Fault::RequestTimeout},
       {{kReservations, 1, 408, -1}, {kCustomers, 1, 408, -1}, {"configuration/get", 0, 200, -1}}},
      {"500 twice",
       {.fault = Fault::Status500, .count = 2},
       {{kReservations, 10, 500, -1}, {kCustomers, 10, 500, -1}, {kReservations, 10, 200, 2}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Several faults here have no count and would otherwise spill into the next case.
    sim_.ClearFaults();
    sim_.AddFault(c.fault);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.operation);
      Json fields = Json::object();
      // A reservation listing without any filter is refused with 400, which would hide the effect
      // of the fault.
      if (step.operation == kReservations) fields["States"] = {"Started"};
      if (step.operation == kCustomers) fields["Extent"] = {{"Customers", true}};
      if (step.count > 0) fields["Limitation"] = {{"Count", step.count}};
      auto r = Post(step.operation, fields);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, step.status) << r->body;
      auto body = common::ParseJSON(r->body);
      ASSERT_TRUE(body) << r->body;
      if (step.status == 408) {
        EXPECT_TRUE(common::GetString(*body, "Message").starts_with("Request timeout")) << r->body;
      }
      if (step.items >= 0) {
        const char* key = step.operation == kReservations ? "Reservations" : "Customers";
        EXPECT_EQ(body->at(key).size(), static_cast<size_t>(step.items));
        // An emptied listing has to look like a genuine one, so its cursor is null as well.
        EXPECT_EQ(body->at("Cursor").is_null(), step.items == 0);
      }
    }
  }
}

// A listing that comes back short once, while a read by Ids (of the stays
// it left out) tells the truth; unknown Ids are simply absent.
TEST_F(MewsSimTest, PartialListingOnceWhileReadsByIdTellTheTruth) {
  // Sorted into listing order, so that positions in this vector match positions in the answers
  // below.
  const std::vector<std::string> ids = Sorted(
      {Guest("Started", -1h, 24h), Guest("Started", -1h, 24h), Guest("Started", -1h, 24h), Guest("Started", -1h, 24h)});
  const std::string kReservations = "reservations/getAll/2023-06-06";
  const Json listing{{"States", {"Started"}}, {"Limitation", {{"Count", 10}}}};
  // Asks for exactly the stays the shortened listing will leave out, those at positions 1 and 3.
  // The unknown id among them must not cause an error.
  const Json byIds{{"ReservationIds", {ids[1], "unknown-id", ids[3]}}, {"Limitation", {{"Count", 10}}}};
  sim_.AddFault({.fault = Fault::PartialListing, .listingOnly = true, .count = 1});

  // Run first on purpose. If this read were counted, it would use up the single fault and the
  // listing after it would come back whole.
  EXPECT_EQ(Ids(Answer(kReservations, byIds), "Reservations"), (std::vector<std::string>{ids[1], ids[3]}))
      << "a read by Ids is not the listing: untouched, and not counted";
  const Json partial = Answer(kReservations, listing);
  EXPECT_EQ(Ids(partial, "Reservations"), (std::vector<std::string>{ids[0], ids[2]}));
  // Half of the four stays are missing, yet nothing in the answer hints at it. Only a read by Ids
  // can tell a stay that was left out from one that has ended.
  EXPECT_TRUE(partial["Cursor"].is_null()) << "it reads as the last page";
  EXPECT_EQ(Ids(Answer(kReservations, listing), "Reservations"), ids) << "once";

  sim_.ClearFaults();
  sim_.AddFault({.fault = Fault::EmptyListing, .count = 1});
  EXPECT_TRUE(Ids(Answer(kReservations, byIds), "Reservations").empty()) << "without listingOnly, reads by Ids too";
  // The read by Ids just before used up the count, so the listing is complete again.
  EXPECT_EQ(Ids(Answer(kReservations, listing), "Reservations"), ids);
}

// Allows 2 requests in any 2 seconds and then plays a timed script against that window. The
// offsets leave several hundred milliseconds around each change of outcome to absorb scheduling
// delays.
TEST_F(MewsSimTest, RateLimitSlidesPerAccessTokenAndIgnoresRefusedRequests) {
  sim_.SetRateLimit(2, 2s);
  // The TLS handshake happens before the clock starts (a sanitized build on a
  // busy machine took longer than the steps' margins for it); a refused
  // token takes no place in any window.
  ASSERT_EQ(Post("configuration/get", {{"AccessToken", "warm-up"}})->status, 401);
  const auto start = std::chrono::steady_clock::now();
  auto at = [&](std::chrono::milliseconds offset, const Json& fields = Json::object()) {
    // Sleeps until a fixed point after the start, so the time one request takes does not push back
    // the following ones. An offset already past does not wait, which lets two steps share one.
    std::this_thread::sleep_until(start + offset);
    return Post("configuration/get", fields);
  };
  struct Step {
    std::chrono::milliseconds offset;
    Json fields;
    long status;
    std::string retryAfter;
  };
  // The requests at 0 and 1000 ms fill the window. At 1200 ms the older one has 0.8 s left,
  // announced as 1 whole second. At 2300 ms it has gone and one place is free; had the refusal at
  // 1200 ms counted, there would be none. That request fills the window again until 3000 ms, 0.7 s
  // away, so the next is told 1 as well.
  const Step kSteps[] = {
      {0ms, Json::object(), 200, ""},
      {1000ms, Json::object(), 200, ""},
      {1200ms, Json::object(), 429, "1"},             // the first frees its place at 2 s
      {1200ms, {{"AccessToken", "other"}}, 401, ""},  // another token has a window of its own
      {2300ms, Json::object(), 200, ""},              // the refused one did not take a place
      {2300ms, Json::object(), 429, "1"},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.offset.count());
    auto r = at(step.offset, step.fields);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, step.status) << r->body;
    EXPECT_EQ(r->Header("Retry-After").value_or(""), step.retryAfter);
    if (step.status == 429) {
      EXPECT_TRUE(common::ParseJSON(r->body)->contains("Message"));
    }
  }
  std::vector<int> recorded;
  for (const auto& request : sim_.Requests("configuration/get")) recorded.push_back(request.status);
  // The log has the warm-up refusal first and then the six steps, refused or not, in order.
  EXPECT_EQ(recorded, (std::vector<int>{401, 200, 200, 429, 401, 200, 429}));

  // A limit of zero turns limiting off. The window was full at this point, so the first of these
  // three requests would be refused under the old limit.
  sim_.SetRateLimit(0, 0ms);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Post("configuration/get", Json::object())->status, 200);
}

// Whether `text` has the form of a Mews Id: 8-4-4-4-12 lower-case hex digits.
bool IsUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The dashes follow from the group lengths: 8, then 8+1+4 = 13, then 18 and 23. The 32 digits
    // and 4 dashes make the 36 characters checked above.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // At a dash position only a dash will do. Elsewhere the character must be a hex digit and not
    // upper case, so "A" is rejected although it is valid hex.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])) || std::isupper(text[i])) {
      return false;
    }
  }
  return true;
}

// Whether `text` has the form of a Mews access token: 32 and 31 upper-case
// hex digits joined by a dash.
bool IsAccessToken(const std::string& text) {
  // 32 digits, a dash and 31 digits make 64. The length is tested first, so index 32 exists when
  // it is read.
  if (text.size() != 64 || text[32] != '-') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != 32 && !(std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] >= 'A' && text[i] <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Builds a hotel with services beyond accommodation and follows how a service id passes from
// category to resource to reservation. Defaults and fallbacks are covered together with the
// explicit values.
TEST_F(MewsSimTest, OtherServicesHaveCategoriesOfTheirOwnTypes) {
  const std::string parking = sim_.AddService("Parking");
  const std::string meetings = sim_.AddService("Meeting rooms");
  const std::string suite = sim_.AddCategory("Suite");
  const std::string dorm = sim_.AddCategory("Dorm 6", "Dorm");
  const std::string garage = sim_.AddCategory("Garage", "ParkingSpot", parking);
  // Naming a service that does not exist is not an error. The category ends up under
  // accommodation, as the expectations below show.
  const std::string stray = sim_.AddCategory("Stray", "Room", "no-such-service");
  const std::string boardroom = sim_.AddCategory("Boardroom", "MeetingRoom", meetings);

  const Json services = Answer("services/getAll", {{"Limitation", {{"Count", 10}}}});
  // The two added services and the one the simulator has from the start.
  ASSERT_EQ(services["Services"].size(), 3u);
  std::string accommodation;
  std::map<std::string, std::string> serviceNames;
  for (const auto& service : services["Services"]) {
    serviceNames[service["Id"].get<std::string>()] = service["Name"].get<std::string>();
    if (service["Name"] == "Accommodation") accommodation = service["Id"].get<std::string>();
  }
  EXPECT_EQ(serviceNames[parking], "Parking");
  EXPECT_EQ(serviceNames[meetings], "Meeting rooms");
  // The tables below are built from this id, so going on without it would only produce misleading
  // failures.
  ASSERT_FALSE(accommodation.empty());

  struct Case {
    const char* name;
    std::vector<std::string> serviceIds;
    std::vector<std::string> want;  // category ids
  };
  // Several service ids give the union of their categories. An unknown id gives an empty list with
  // status 200, not a refusal.
  const Case kCases[] = {
      {"accommodation", {accommodation}, {suite, dorm, stray}},
      {"parking", {parking}, {garage}},
      {"parking and meetings", {parking, meetings}, {garage, boardroom}},
      {"an unknown service", {"no-such-service"}, {}},
  };
  // Expected type and service by category id. A category created with a name alone gets type Room
  // under accommodation.
  const std::map<std::string, std::pair<std::string, std::string>> kinds = {
      {suite, {"Room", accommodation}},   {dorm, {"Dorm", accommodation}},        {stray, {"Room", accommodation}},
      {garage, {"ParkingSpot", parking}}, {boardroom, {"MeetingRoom", meetings}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Json answer =
        Answer("resourceCategories/getAll", {{"ServiceIds", c.serviceIds}, {"Limitation", {{"Count", 10}}}});
    EXPECT_EQ(Sorted(Ids(answer, "ResourceCategories")), Sorted(c.want));
    for (const auto& category : answer["ResourceCategories"]) {
      // `at` throws for an id that is not in the table, so an unexpected category cannot pass
      // unnoticed.
      const auto& [type, service] = kinds.at(category["Id"].get<std::string>());
      EXPECT_EQ(category["Type"], type);
      EXPECT_EQ(category["ServiceId"], service);
      EXPECT_EQ(category["IsActive"], true);
      EXPECT_TRUE(category["Names"].is_object() && category["Names"].contains("en-US"));
    }
  }

  // A reservation belongs to the service of its resource's category.
  const std::string guest = sim_.AddCustomer({.firstName = "Ann", .lastName = "Lee"});
  const std::string room = sim_.AddRoom("501", suite);
  const std::string spot = sim_.AddRoom("P1", garage);
  const std::string bare = sim_.AddRoom("999");
  // An empty service leaves the choice to the simulator, and an empty resource stands for a
  // booking with no room assigned yet.
  auto book = [&](const std::string& resource, const std::string& service = "") {
    return sim_.AddReservation({.state = "Started",
                                .accountId = guest,
                                .assignedResourceId = resource,
                                .scheduledStartUtc = Stamp(-1h),
                                .scheduledEndUtc = Stamp(24h),
                                .serviceId = service});
  };
  struct Booking {
    const char* name;
    std::string reservation;
    std::string service;
  };
  // The reservations are made while this table is being filled. The parking spot gets its service
  // through its category; without a resource, or with one in no category, accommodation is the
  // fallback, unless the booking names a service itself.
  const Booking kBookings[] = {
      {"a room", book(room), accommodation},
      {"a parking spot", book(spot), parking},
      {"a resource in no category", book(bare), accommodation},
      {"no resource yet", book(""), accommodation},
      {"a service named outright", book("", meetings), meetings},
  };
  for (const auto& b : kBookings) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(sim_.GetReservation(b.reservation)->at("ServiceId"), b.service);
  }
  // Reads the parking booking back over the API, to show that the derived service is in the
  // listing and not only in the direct lookup.
  const Json listed = Answer("reservations/getAll/2023-06-06",
                             {{"ReservationIds", {kBookings[1].reservation}}, {"Limitation", {{"Count", 1}}}});
  ASSERT_EQ(listed["Reservations"].size(), 1u);
  EXPECT_EQ(listed["Reservations"][0]["ServiceId"], parking);
  EXPECT_EQ(listed["Reservations"][0]["AssignedResourceId"], spot);
}

// The switch affects how existing resources are written out, so one set of resources is listed
// twice, once with it on and once with it off. The descriptive data must be there both times.
TEST_F(MewsSimTest, ResourcesCarryDataAndTheLegacyTypeOnlyWhileItIsOn) {
  const std::string parking = sim_.AddService("Parking");
  const std::string garage = sim_.AddCategory("Garage", "ParkingSpot", parking);
  const std::string suite = sim_.AddCategory("Suite");
  const std::string room = sim_.AddRoom("501", suite);
  const std::string spot =
      sim_.AddResource({.name = "P12", .categoryId = garage, .floorNumber = "-1", .locationNotes = "Garage B"});
  const std::string bike = sim_.AddResource({.name = "Bike 3", .state = "Dirty", .discriminator = "Object"});

  struct Want {
    std::string discriminator;
    Json value;
    std::string type;  // the legacy field while on
    std::string state;
  };
  // The room gave no floor, and its name "501" yields "5"; the parking spot's explicit "-1" is
  // kept. Missing location notes are null rather than absent. An Object has an empty Value, and
  // for lack of a category its legacy type is Room.
  const std::map<std::string, Want> want = {
      {room, {"Space", {{"FloorNumber", "5"}, {"LocationNotes", nullptr}}, "Room", "Inspected"}},
      {spot, {"Space", {{"FloorNumber", "-1"}, {"LocationNotes", "Garage B"}}, "ParkingSpot", "Inspected"}},
      {bike, {"Object", Json::object(), "Room", "Dirty"}},
  };
  for (bool typeField : {true, false}) {
    SCOPED_TRACE(typeField ? "Type on" : "Type off");
    sim_.SetResourceTypeField(typeField);
    const Json answer =
        Answer("resources/getAll", {{"Extent", {{"Resources", true}}}, {"Limitation", {{"Count", 10}}}});
    ASSERT_EQ(answer["Resources"].size(), 3u);
    for (const auto& resource : answer["Resources"]) {
      const Want& w = want.at(resource["Id"].get<std::string>());
      SCOPED_TRACE(resource["Name"].get<std::string>());
      EXPECT_EQ(resource["Data"]["Discriminator"], w.discriminator);
      EXPECT_EQ(resource["Data"]["Value"], w.value);
      EXPECT_EQ(resource["State"], w.state);
      if (typeField) {
        // Falls back to an empty string, so a missing field shows up as a failed comparison and
        // not as an exception.
        EXPECT_EQ(resource.value("Type", ""), w.type);
      } else {
        // The key has to be gone altogether; a null would not do.
        EXPECT_FALSE(resource.contains("Type"));
      }
    }
  }
}

// A reservation's owner may be a company, and then the people staying are known only through
// companionships. The test builds three reservations, two of them in one group, with four
// companionships spread so that each filter selects a different set.
TEST_F(MewsSimTest, CompaniesOwnReservationsAndCompanionsStayInThem) {
  const std::string company = sim_.AddCompany("Acme Travel");
  const std::string ann = sim_.AddCustomer({.firstName = "Ann", .lastName = "Lee"});
  const std::string bo = sim_.AddCustomer({.firstName = "Bo", .lastName = "Berg"});
  const std::string cy = sim_.AddCustomer({.firstName = "Cy", .lastName = "Moss"});
  auto book = [&](const std::string& owner, const std::string& group = "") {
    return sim_.AddReservation({.state = "Started",
                                .accountId = owner,
                                .assignedResourceId = sim_.AddRoom("1" + std::to_string(rooms_++)),
                                .scheduledStartUtc = Stamp(-1h),
                                .scheduledEndUtc = Stamp(24h),
                                .groupId = group});
  };
  const std::string corporate = book(company);
  // A reservation booked without a group still gets a GroupId. Passing it to the next booking puts
  // both in the same group.
  const std::string group = sim_.GetReservation(corporate)->at("GroupId").get<std::string>();
  const std::string corporateToo = book(company, group);
  const std::string own = book(ann);
  EXPECT_EQ(sim_.GetReservation(corporate)->at("AccountType"), "Company");
  EXPECT_EQ(sim_.GetReservation(corporate)->at("AccountId"), company);
  EXPECT_EQ(sim_.GetReservation(own)->at("AccountType"), "Customer");

  // Companies are not customers: asking for one finds nothing.
  const Json customers =
      Answer("customers/getAll",
             {{"CustomerIds", {company, ann}}, {"Extent", {{"Customers", true}}}, {"Limitation", {{"Count", 10}}}});
  EXPECT_EQ(Ids(customers, "Customers"), std::vector<std::string>{ann});

  // Ann is entered in two reservations, once as a guest of the company and once in her own. That
  // makes filtering by customer cut across reservations.
  const std::string annInCorporate = *sim_.AddCompanion(corporate, ann);
  const std::string boInCorporate = *sim_.AddCompanion(corporate, bo);
  const std::string cyInCorporateToo = *sim_.AddCompanion(corporateToo, cy);
  const std::string annInOwn = *sim_.AddCompanion(own, ann);
  EXPECT_FALSE(sim_.AddCompanion("no-such-reservation", ann));
  EXPECT_FALSE(sim_.AddCompanion(own, company)) << "a company is no companion";

  struct Case {
    const char* name;
    Json filter;
    std::vector<std::string> want;  // companionship ids
  };
  // Different filters narrow each other. In the row with companionship ids, Ann's entry in her own
  // reservation is asked for by id but drops out, because the request is limited to the corporate
  // one.
  const Case kCases[] = {
      {"by reservation", {{"ReservationIds", {corporate}}}, {annInCorporate, boInCorporate}},
      {"by customer", {{"CustomerIds", {ann}}}, {annInCorporate, annInOwn}},
      {"by group", {{"ReservationGroupIds", {group}}}, {annInCorporate, boInCorporate, cyInCorporateToo}},
      {"reservation and customer", {{"ReservationIds", {corporate, own}}, {"CustomerIds", {bo}}}, {boInCorporate}},
      {"companionship ids within a reservation",
       {{"ReservationIds", {corporate}}, {"CompanionshipIds", {boInCorporate, annInOwn}}},
       {boInCorporate}},
      {"a reservation without companions", {{"ReservationIds", {"no-such-reservation"}}}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json fields = c.filter;
    // An empty Extent is valid and means no customer details, so Customers is null and not an
    // empty list.
    fields["Extent"] = Json::object();
    fields["Limitation"] = {{"Count", 10}};
    const Json answer = Answer("companionships/getAll", fields);
    EXPECT_EQ(Sorted(Ids(answer, "Companionships")), Sorted(c.want));
    EXPECT_TRUE(answer["Customers"].is_null());
    for (const auto& companionship : answer["Companionships"]) {
      const std::string reservation = companionship["ReservationId"];
      EXPECT_EQ(companionship["ReservationGroupId"], sim_.GetReservation(reservation)->at("GroupId"));
    }
  }

  const Json withCustomers = Answer(
      "companionships/getAll",
      {{"ReservationIds", {corporate, own}}, {"Extent", {{"Customers", true}}}, {"Limitation", {{"Count", 10}}}});
  // The corporate reservation has Ann and Bo and the other has Ann, so there are three
  // companionships but only two distinct customers.
  ASSERT_EQ(withCustomers["Companionships"].size(), 3u);
  EXPECT_EQ(Sorted(Ids(withCustomers, "Customers")), Sorted({ann, bo})) << "each customer once";
  for (const auto& customer : withCustomers["Customers"]) EXPECT_TRUE(customer.contains("LastName"));

  struct BadRequest {
    const char* name;
    Json fields;
  };
  // Extent is required even when empty, and companionship ids do not count as a filter on their
  // own: they may only narrow one of the others.
  const BadRequest kRefusals[] = {
      {"no Extent", {{"ReservationIds", {corporate}}, {"Limitation", {{"Count", 10}}}}},
      {"no Limitation", {{"ReservationIds", {corporate}}, {"Extent", Json::object()}}},
      {"companionship ids alone",
       {{"CompanionshipIds", {annInOwn}}, {"Extent", Json::object()}, {"Limitation", {{"Count", 10}}}}},
  };
  for (const auto& refusal : kRefusals) {
    SCOPED_TRACE(refusal.name);
    auto r = Post("companionships/getAll", refusal.fields);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
  }
}

// Stands outside the fixture because the hotel's name, Id and webhook address are given at
// construction. The receiver comes first, since its address goes into the simulator's options, and
// so it also outlives the simulator.
TEST(MewsSimIdentity, ConfigurationAndEveryMessageNameTheHotel) {
  Receiver receiver;
  MewsSimulator sim({.hotelName = "Hotel Kékes",
                     .webhookURL = receiver.URL(),
                     .enterpriseId = "8865aa96-f62d-4f9b-a912-ab2100f60f42"});
  ASSERT_TRUE(sim.Start());
  common::HttpClient client{common::ClientOptions{.timeout = 5000ms, .caFile = MewsSimulator::TestCAFile()}};
  // Asks afresh on each call, so a setting changed between two calls shows in the second.
  auto configuration = [&] {
    Json body{{"ClientToken", sim.GetOptions().clientToken},
              {"AccessToken", sim.GetOptions().accessToken},
              {"Client", "Velmaro test"}};
    auto r = client.Post(sim.PlatformAddress() + "/api/connector/v1/configuration/get", "application/json",
                         common::WriteJSON(body));
    EXPECT_TRUE(r && r->status == 200);
    return r ? common::ParseJSON(r->body).value_or(Json::object())["Enterprise"] : Json::object();
  };
  Json enterprise = configuration();
  EXPECT_EQ(enterprise["Id"], "8865aa96-f62d-4f9b-a912-ab2100f60f42");
  EXPECT_EQ(enterprise["Name"], "Hotel Kékes");
  EXPECT_EQ(enterprise["TimeZoneIdentifier"], "UTC");
  sim.SetTimeZone("Europe/Budapest");
  EXPECT_EQ(configuration()["TimeZoneIdentifier"], "Europe/Budapest");

  const std::string room = sim.AddRoom("101");
  const std::string reservation = sim.AddReservation({.accountId = sim.AddCustomer({.lastName = "Lee"}),
                                                      .assignedResourceId = room,
                                                      .scheduledStartUtc = Stamp(-1h),
                                                      .scheduledEndUtc = Stamp(24h)});
  EXPECT_EQ(sim.GetReservation(reservation)->at("EnterpriseId"), enterprise["Id"]);
  auto hook = sim.CheckIn(reservation);
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->body["EnterpriseId"], enterprise["Id"]);
  EXPECT_TRUE(IsUUID(hook->body["IntegrationId"])) << hook->body;

  // Without an Id of its own, the hotel gets one, and the options show it.
  MewsSimulator generated;
  // The Id is available from a simulator that was never started, so it is settled at construction.
  // A second simulator gets a different one.
  EXPECT_TRUE(IsUUID(generated.GetOptions().enterpriseId));
  EXPECT_NE(generated.GetOptions().enterpriseId, MewsSimulator().GetOptions().enterpriseId);
}

// One webhook address can receive messages about another hotel, and messages about the integration
// itself that have no events at all. Both kinds must be recognisable by their content, because the
// address and token are the same as for the hotel's own messages.
TEST_F(MewsSimTest, OtherHotelsAndIntegrationWebhooksReachTheSameAddress) {
  Receiver receiver;
  sim_.SetWebhookTarget(receiver.URL(), "s3cret");
  const std::string reservation = Guest("Started", -1h, 24h);
  const Json enterprise = Answer("configuration/get", Json::object())["Enterprise"];

  const auto ours = sim_.NotifyReservations({reservation});
  const auto foreign = sim_.SendForeignWebhook({reservation});
  // The reservation named here does not exist in the simulator; ids in such a message are passed
  // on unchecked. What matters is that the other hotel keeps the same Id from one message to the
  // next.
  const auto foreignAgain = sim_.SendForeignWebhook({"other-reservation"});
  EXPECT_EQ(ours.body["EnterpriseId"], enterprise["Id"]);
  EXPECT_NE(foreign.body["EnterpriseId"], enterprise["Id"]);
  EXPECT_NE(foreign.body["IntegrationId"], ours.body["IntegrationId"]);
  EXPECT_TRUE(IsUUID(foreign.body["EnterpriseId"]));
  EXPECT_EQ(foreignAgain.body["EnterpriseId"], foreign.body["EnterpriseId"]) << "one other hotel";
  EXPECT_EQ(EventsOf(foreign.body), std::vector<std::string>{"ServiceOrderUpdated " + reservation});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(foreign.url, ours.url);

  // The integration Id has to be the one in the hotel's ordinary messages, so that a receiver can
  // match the two kinds.
  const Json integration{{"Id", ours.body["IntegrationId"]}, {"Name", "Velmaro"}};
  struct Case {
    const char* name;
    std::string action;
    Json data;
    std::vector<std::string> keys;  // of Data, sorted
    std::string tokenKey;           // a fresh token in Mews's form; empty: none
  };
  // With null as data the simulator fills in the fields that go with the action. In the last row
  // the given object is laid over them: Integration is replaced by the caller's version and Extra
  // is added beside it.
  const Case kCases[] = {
      {"created",
       "IntegrationCreated",
       nullptr,
       {"AccessToken", "CreatedUtc", "Enterprise", "Integration", "IsEnabled", "Requestor", "Service"},
       "AccessToken"},
      {"api key created", "IntegrationApiKeyCreated", nullptr, {"ApiKey", "Integration"}, "ApiKey"},
      {"deleted", "IntegrationDeleted", nullptr, {"DeletedUtc", "Integration"}, ""},
      {"disabled", "IntegrationDisabled", nullptr, {"Integration"}, ""},
      {"data merged over Mews's",
       "IntegrationEnabled",
       {{"Integration", {{"Id", "x"}, {"Name", "Other"}}}, {"Extra", 1}},
       {"Extra", "Integration"},
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = receiver.Received().size();
    auto hook = sim_.SendIntegrationWebhook(c.action, c.data);
    EXPECT_EQ(hook.status, 200);
    ASSERT_EQ(receiver.Received().size(), before + 1);
    const auto delivered = receiver.Received().back();
    EXPECT_EQ(delivered.Query("Token").value_or(""), "s3cret");
    const auto body = common::ParseJSON(delivered.body);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, hook.body);
    std::vector<std::string> top;
    // Object keys come out in alphabetical order, so the lists can be compared directly and an
    // additional key would fail the check.
    for (const auto& [key, value] : body->items()) top.push_back(key);
    EXPECT_EQ(top, (std::vector<std::string>{"Action", "Data"})) << "no EnterpriseId, no Events";
    EXPECT_EQ((*body)["Action"], c.action);
    const Json& data = (*body)["Data"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : data.items()) keys.push_back(key);
    EXPECT_EQ(keys, c.keys);
    if (c.data.is_null()) {
      EXPECT_EQ(data["Integration"], integration);
    }
    if (!c.tokenKey.empty()) {
      const std::string token = data[c.tokenKey];
      EXPECT_TRUE(IsAccessToken(token)) << token;
      EXPECT_NE(token, sim_.GetOptions().accessToken);
    }
  }
  const Json created = sim_.SendIntegrationWebhook("IntegrationCreated").body["Data"];
  EXPECT_EQ(created["Enterprise"]["Id"], enterprise["Id"]);
  EXPECT_EQ(created["Enterprise"]["Name"], enterprise["Name"]);
  // A new token is made for every message, even when the same action is sent twice.
  EXPECT_NE(created["AccessToken"], sim_.SendIntegrationWebhook("IntegrationCreated").body["Data"]["AccessToken"]);
  // Data that is not an object cannot be merged, so it takes the place of the whole default. This
  // makes it possible to send deliberately malformed messages.
  EXPECT_EQ(sim_.SendIntegrationWebhook("IntegrationCreated", "not an object").body["Data"], "not an object");
}

// Four listings are paged in both directions over the same data. What is tested is that the cursor
// follows the direction: going downwards, the next page must continue below the last Id and not
// above it.
TEST_F(MewsSimTest, NewestFirstPagesEveryListingDownwards) {
  std::vector<std::string> reservations, customers, rooms, companionships;
  for (int i = 0; i < 5; ++i) {
    reservations.push_back(Guest("Started", -1h, 24h));
    const Json r = *sim_.GetReservation(reservations.back());
    customers.push_back(r["AccountId"].get<std::string>());
    rooms.push_back(r["AssignedResourceId"].get<std::string>());
    companionships.push_back(*sim_.AddCompanion(reservations.back(), customers.back()));
  }
  struct Case {
    const char* operation;
    const char* key;
    Json fields;
    std::vector<std::string> ids;
  };
  const Case kCases[] = {
      {"reservations/getAll/2023-06-06", "Reservations", {{"States", {"Started"}}}, reservations},
      {"customers/getAll", "Customers", {{"Extent", {{"Customers", true}}}}, customers},
      {"resources/getAll", "Resources", {{"Extent", {{"Resources", true}}}}, rooms},
      {"companionships/getAll",
       "Companionships",
       {{"ReservationIds", reservations}, {"Extent", Json::object()}},
       companionships},
  };
  for (bool newestFirst : {true, false}) {
    sim_.SetNewestFirst(newestFirst);
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.operation) + (newestFirst ? ", newest first" : ", oldest first"));
      std::vector<std::string> seen;
      std::vector<size_t> sizes;
      Json fields = c.fields;
      // Assigning the whole object also drops the cursor of the previous case, so every case
      // starts from its first page.
      fields["Limitation"] = {{"Count", 2}};
      for (int page = 0; page < 10; ++page) {
        const Json answer = Answer(c.operation, fields);
        auto ids = Ids(answer, c.key);
        sizes.push_back(ids.size());
        seen.insert(seen.end(), ids.begin(), ids.end());
        if (ids.size() < 2) break;
        EXPECT_EQ(answer["Cursor"], ids.back());
        fields["Limitation"]["Cursor"] = answer["Cursor"];
      }
      // Order here means order of Id: newest first is the exact reverse of the ascending list. The
      // page sizes stay 2, 2 and 1 either way.
      auto want = Sorted(c.ids);
      if (newestFirst) std::reverse(want.begin(), want.end());
      EXPECT_EQ(seen, want);
      EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
    }
  }
}

// Provokes errors of different origin, from credentials, parsing, routing, validation and faults,
// and requires one common shape of all of them. The whole table then runs again with token echoing
// on.
TEST_F(MewsSimTest, ErrorsCarryARequestIdAndEchoTheTokenOnlyWhenAsked) {
  sim_.AddFault({.fault = Fault::Status500, .operation = "services/getAll"});
  sim_.AddFault({.fault = Fault::RateLimited, .operation = "customers/getAll"});
  const std::string refused = "C66EF7B239D24632943D115EDE9CB810-EA00F8FD8294692C940F6B5A8F9453D";
  struct Case {
    const char* name;
    std::string operation;
    std::string body;  // raw
    long status;
    bool echoes;  // names the refused token when echoing is on
  };
  // Produces the finished text and not an object, so that a body that is not valid JSON can stand
  // in the same table.
  auto with = [&](Json fields) {
    Json body = Auth();
    for (const auto& [k, v] : fields.items()) body[k] = v;
    return common::WriteJSON(body);
  };
  // Only the refused token may be echoed, and only when it was read as a token. The malformed body
  // contains the same text but is rejected while parsing, so the token must not appear in the
  // answer even with echoing on.
  const Case kCases[] = {
      {"wrong token", "configuration/get", with({{"AccessToken", refused}}), 401, true},
      {"no Client", "configuration/get", with({{"Client", ""}, {"AccessToken", sim_.GetOptions().accessToken}}), 400,
       false},
      {"not JSON", "configuration/get", "{\"AccessToken\": \"" + refused + "\",", 400, false},
      {"unknown operation", "rooms/getAll", with({}), 404, false},
      {"bad Limitation", "resources/getAll", with({{"Limitation", {{"Count", 0}}}}), 400, false},
      {"500", "services/getAll", with({{"Limitation", {{"Count", 1}}}}), 500, false},
      {"429", "customers/getAll", with({}), 429, false},
  };
  // Kept across both passes, so the 14 answers of seven cases run twice must all have different
  // ids.
  std::set<std::string> requestIds;
  for (bool echo : {false, true}) {
    sim_.SetEchoTokenInErrors(echo);
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (echo ? ", echoing" : ""));
      auto r = client_.Post(sim_.PlatformAddress() + "/api/connector/v1/" + c.operation, "application/json", c.body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << r->body;
      auto body = common::ParseJSON(r->body);
      ASSERT_TRUE(body && body->is_object()) << r->body;
      std::vector<std::string> keys;
      for (const auto& [key, value] : body->items()) keys.push_back(key);
      // An exact list: an extra field fails as surely as a missing one.
      EXPECT_EQ(keys, (std::vector<std::string>{"Details", "Message", "RequestId"}));
      EXPECT_TRUE((*body)["Message"].is_string() && !(*body)["Message"].get<std::string>().empty());
      EXPECT_TRUE((*body)["Details"].is_null());
      const std::string requestId = (*body)["RequestId"];
      EXPECT_TRUE(IsUUID(requestId)) << requestId;
      // The header and the body name the same request, so either will do for tracing an error.
      EXPECT_EQ(r->Header("Request-Id").value_or(""), requestId);
      EXPECT_TRUE(requestIds.insert(requestId).second) << "a new RequestId per answer";
      const bool named = r->body.find(refused) != std::string::npos;
      EXPECT_EQ(named, echo && c.echoes) << r->body;
    }
  }
  auto ok = Post("configuration/get", Json::object());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_TRUE(IsUUID(ok->Header("Request-Id").value_or(""))) << "every answer names its request";
}

// A certificate for another host is refused by a verifying client; the
// simulator's own certificate is back for new connections afterwards.
TEST_F(MewsSimTest, CertificateForAnotherHostCanBePresented) {
  ASSERT_TRUE(sim_.UseCertificate(FixturePath("wrong-host.pem"), FixturePath("wrong-host.key")));
  // A new client has no connection left open from before the switch, so it has to make a handshake
  // and meet the other certificate.
  common::HttpClient fresh(common::ClientOptions{.timeout = 5000ms, .caFile = MewsSimulator::TestCAFile()});
  auto refused = fresh.Post(sim_.PlatformAddress() + "/api/connector/v1/configuration/get", "application/json",
                            common::WriteJSON(Auth()));
  // The failure is in the connection itself, so there is an error and no HTTP status to look at.
  // The message must name the address that was asked for, which points to the host name check as
  // the cause.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("127.0.0.1"), std::string::npos) << refused.error().message;

  // Called without arguments, it restores the simulator's own certificate. Another new client then
  // shows that ordinary requests work again.
  ASSERT_TRUE(sim_.UseCertificate());
  common::HttpClient again(common::ClientOptions{.timeout = 5000ms, .caFile = MewsSimulator::TestCAFile()});
  auto ok = again.Post(sim_.PlatformAddress() + "/api/connector/v1/configuration/get", "application/json",
                       common::WriteJSON(Auth()));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
}

}  // namespace
}  // namespace velmaro::sim
