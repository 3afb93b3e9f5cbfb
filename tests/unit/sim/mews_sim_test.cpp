#include "mews_sim.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/json.h"

#include <gtest/gtest.h>

namespace velmaro::sim {
namespace {

using namespace std::chrono_literals;
using common::Json;
using Fault = MewsSimulator::Fault;

std::string Stamp(std::chrono::hours fromNow) { return common::UTCStamp(common::Now() + fromNow); }

// A client of the Connector API as an integration would be, verifying TLS
// against the test CA.
class MewsSimTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.Start()); }

  Json Auth() const {
    return Json{{"ClientToken", sim_.GetOptions().clientToken},
                {"AccessToken", sim_.GetOptions().accessToken},
                {"Client", "Velmaro test"}};
  }

  common::HttpResult Post(const std::string& operation, const Json& fields) {
    Json body = Auth();
    for (const auto& [k, v] : fields.items()) body[k] = v;
    return client_.Post(sim_.PlatformAddress() + "/api/connector/v1/" + operation, "application/json",
                        common::WriteJSON(body));
  }

  Json Answer(const std::string& operation, const Json& fields) {
    auto r = Post(operation, fields);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message);
    auto parsed = r ? common::ParseJSON(r->body) : std::nullopt;
    return parsed ? *parsed : Json::object();
  }

  static std::vector<std::string> Ids(const Json& answer, const std::string& key) {
    std::vector<std::string> ids;
    for (const auto& item : answer[key]) ids.push_back(item["Id"].get<std::string>());
    return ids;
  }

  std::string Guest(const std::string& state, std::chrono::hours start, std::chrono::hours end,
                    std::chrono::hours updated = 0h) {
    std::string customer = sim_.AddCustomer({.firstName = "Ann", .lastName = "Lee", .languageCode = "de-DE"});
    std::string room = sim_.AddRoom("1" + std::to_string(rooms_++));
    return sim_.AddReservation({.state = state,
                                .accountId = customer,
                                .assignedResourceId = room,
                                .scheduledStartUtc = Stamp(start),
                                .scheduledEndUtc = Stamp(end),
                                .updatedUtc = Stamp(updated)});
  }

  MewsSimulator sim_;
  common::HttpClient client_{common::ClientOptions{.timeout = 5000ms, .caFile = MewsSimulator::TestCAFile()}};
  int rooms_ = 10;
};

TEST_F(MewsSimTest, RefusesRequestsMewsWouldRefuse) {
  const Json limit{{"Count", 10}};
  const Json window{{"StartUtc", Stamp(-1h)}, {"EndUtc", Stamp(1h)}};
  std::vector<std::string> tooMany(1001, "x");
  struct Case {
    const char* name;
    std::string operation;
    Json body;  // merged over valid tokens and Client
    long status;
  };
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
    for (const auto& [k, v] : c.body.items()) {
      if (v.is_null()) {
        body.erase(k);
      } else {
        body[k] = v;
      }
    }
    auto r = client_.Post(sim_.PlatformAddress() + "/api/connector/v1/" + c.operation, "application/json",
                          common::WriteJSON(body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status != 200) {
      EXPECT_TRUE(common::ParseJSON(r->body)->contains("Message")) << r->body;
    }
  }
  auto recorded = sim_.Requests("configuration/get");
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].status, 401);
}

TEST_F(MewsSimTest, ReservationFilters) {
  const std::string current = Guest("Started", -48h, 48h);
  const std::string longStay = Guest("Started", -24h * 20, 24h * 5, -24h * 8);  // untouched for 8 days
  const std::string left = Guest("Processed", -72h, -1h);
  const std::string future = Guest("Confirmed", 24h * 30, 24h * 32);
  const Json limit{{"Count", 100}};
  const Json lastWeek{{"StartUtc", Stamp(-24h * 7)}, {"EndUtc", Stamp(24h)}};
  const Json aroundNow{{"StartUtc", Stamp(-24h * 88)}, {"EndUtc", Stamp(24h)}};
  struct Case {
    const char* name;
    Json filter;
    std::vector<std::string> want;
  };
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
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(MewsSimTest, PagesFollowTheCursorUntilAShortPage) {
  std::vector<std::string> all;
  for (int i = 0; i < 5; ++i) all.push_back(Guest("Started", -1h, 24h));
  std::sort(all.begin(), all.end());

  std::vector<std::string> seen;
  Json limitation{{"Count", 2}};
  std::vector<size_t> sizes;
  for (int page = 0; page < 10; ++page) {
    Json answer =
        Answer("reservations/getAll/2023-06-06", {{"States", {"Started"}},
                                                  {"UpdatedUtc", {{"StartUtc", Stamp(-1h)}, {"EndUtc", Stamp(1h)}}},
                                                  {"Limitation", limitation}});
    auto ids = Ids(answer, "Reservations");
    sizes.push_back(ids.size());
    seen.insert(seen.end(), ids.begin(), ids.end());
    if (ids.empty()) {
      EXPECT_TRUE(answer["Cursor"].is_null());
    } else {
      EXPECT_EQ(answer["Cursor"], ids.back());
    }
    if (ids.size() < 2) break;
    limitation["Cursor"] = answer["Cursor"];
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
  EXPECT_EQ(seen, all);
}

TEST_F(MewsSimTest, CategoriesFromExtentsOrFromTheirOwnOperations) {
  const std::string suite = sim_.AddCategory("Suite");
  const std::string room = sim_.AddRoom("501", suite);
  const Json extent{{"Resources", true}, {"ResourceCategories", true}, {"ResourceCategoryAssignments", true}};

  Json withExtents = Answer("resources/getAll", {{"Extent", extent}, {"Limitation", {{"Count", 10}}}});
  ASSERT_EQ(withExtents["ResourceCategories"].size(), 1u);
  EXPECT_EQ(withExtents["ResourceCategories"][0]["Names"]["en-US"], "Suite");
  ASSERT_EQ(withExtents["ResourceCategoryAssignments"].size(), 1u);
  EXPECT_EQ(withExtents["ResourceCategoryAssignments"][0]["ResourceId"], room);

  sim_.SetCategoryExtents(false);
  Json without = Answer("resources/getAll", {{"Extent", extent}, {"Limitation", {{"Count", 10}}}});
  EXPECT_EQ(without["Resources"].size(), 1u);
  EXPECT_TRUE(without["ResourceCategories"].empty());
  EXPECT_TRUE(without["ResourceCategoryAssignments"].empty());

  auto services = Ids(Answer("services/getAll", {{"Limitation", {{"Count", 10}}}}), "Services");
  ASSERT_EQ(services.size(), 1u);
  auto categories = Answer("resourceCategories/getAll", {{"ServiceIds", services}, {"Limitation", {{"Count", 10}}}});
  EXPECT_EQ(Ids(categories, "ResourceCategories"), std::vector<std::string>{suite});
  auto assignments =
      Answer("resourceCategoryAssignments/getAll", {{"ResourceCategoryIds", {suite}}, {"Limitation", {{"Count", 10}}}});
  ASSERT_EQ(assignments["ResourceCategoryAssignments"].size(), 1u);
  EXPECT_EQ(assignments["ResourceCategoryAssignments"][0]["CategoryId"], suite);
}

TEST_F(MewsSimTest, Faults) {
  struct Case {
    const char* name;
    MewsSimulator::FaultSpec fault;
    long status;
    std::string body;  // exact body; empty: not checked
    std::string retryAfter;
  };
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
    EXPECT_EQ(r->Header("Retry-After").value_or(""), c.retryAfter);
  }
  // The skipped fault applies from the second request on.
  auto second = Post("configuration/get", Json::object());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 500);

  sim_.ClearFaults();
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
  Receiver() : server_([this](const common::Request& r) { return take(r); }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~Receiver() {
    server_.Stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/webhook/mews"; }
  std::vector<common::Request> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Whether `n` messages arrived within `timeout`.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  }

 private:
  common::Response take(const common::Request& r) {
    {
      std::lock_guard lock(mu_);
      received_.push_back(r);
    }
    arrived_.notify_all();
    return common::Response::JSON(200, Json{{"status", "ok"}});
  }
  common::HttpServer server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<common::Request> received_;
};

// A message's events as "Discriminator Id", in order.
std::vector<std::string> EventsOf(const Json& body) {
  std::vector<std::string> events;
  for (const auto& e : body.at("Events")) {
    events.push_back(e.at("Discriminator").get<std::string>() + " " + e.at("Value").at("Id").get<std::string>());
  }
  return events;
}

std::vector<std::string> EventsOf(const common::Request& delivered) {
  auto body = common::ParseJSON(delivered.body);
  return body ? EventsOf(*body) : std::vector<std::string>{};
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(MewsSimTest, ScriptedChangesUpdateTheDataAndSendWebhooks) {
  Receiver receiver;
  sim_.SetWebhookTarget(receiver.URL(), "s3cret&x");
  const std::string reservation = Guest("Confirmed", -1h, 48h);
  const std::string customer = sim_.GetReservation(reservation)->at("AccountId");
  const std::string otherRoom = sim_.AddRoom("999");

  struct Step {
    const char* name;
    std::function<common::Result<MewsSimulator::Webhook>()> act;
    std::string discriminator;
    std::string eventId;
    std::string field;
    Json value;
  };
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
  Json customers =
      Answer("customers/getAll",
             {{"CustomerIds", {customer}}, {"Extent", {{"Customers", true}}}, {"Limitation", {{"Count", 1}}}});
  EXPECT_EQ(customers["Customers"][0]["LanguageCode"], "fr-FR");

  sim_.AddFault({.fault = Fault::DropWebhooks});
  auto dropped = sim_.CheckIn(reservation);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->dropped);
  EXPECT_EQ(receiver.Received().size(), 4u);
  EXPECT_FALSE(sim_.CheckIn("no-such-reservation"));
}

TEST_F(MewsSimTest, EditsTheConnectorDoesNotReadStillSendServiceOrderUpdated) {
  Receiver receiver;
  sim_.SetWebhookTarget(receiver.URL(), "");
  const std::string staying = Guest("Started", -24h, 24h, -1h);
  const Json stayingBefore = *sim_.GetReservation(staying);
  const std::string customer = stayingBefore.at("AccountId");
  const std::string departed = sim_.AddReservation({.state = "Processed",
                                                    .accountId = customer,
                                                    .assignedResourceId = stayingBefore.at("AssignedResourceId"),
                                                    .scheduledStartUtc = Stamp(-24h * 10),
                                                    .scheduledEndUtc = Stamp(-24h * 8),
                                                    .updatedUtc = Stamp(-24h * 8)});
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
  EXPECT_GT(*common::ParseRFC3339(after.at("UpdatedUtc").get<std::string>()),
            *common::ParseRFC3339(before.at("UpdatedUtc").get<std::string>()));
  after["UpdatedUtc"] = before.at("UpdatedUtc");
  EXPECT_EQ(after, before);
  EXPECT_FALSE(sim_.TouchReservation("no-such-reservation"));

  // Customer edits name the customer's current and past stays, not the coming one.
  const std::vector<std::string> customerOnly = {"CustomerUpdated " + customer};
  const std::vector<std::string> withStays =
      Sorted({"CustomerUpdated " + customer, "ServiceOrderUpdated " + staying, "ServiceOrderUpdated " + departed});
  struct Case {
    const char* name;
    bool on;
    std::function<common::Result<MewsSimulator::Webhook>()> edit;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"language, switch off", false, [&] { return sim_.SetLanguage(customer, "fr-FR"); }, customerOnly},
      {"language, switch on", true, [&] { return sim_.SetLanguage(customer, "it-IT"); }, withStays},
      {"name, switch on", true, [&] { return sim_.SetName(customer, "Anna", "Lee-Berg"); }, withStays},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sim_.SetServiceOrderUpdatedOnCustomerEdit(c.on);
    const size_t delivered = receiver.Received().size();
    auto hook = c.edit();
    ASSERT_TRUE(hook);
    EXPECT_EQ(Sorted(EventsOf(hook->body)), c.want);
    EXPECT_EQ(EventsOf(hook->body).front(), "CustomerUpdated " + customer);
    ASSERT_EQ(receiver.Received().size(), delivered + 1) << "one message per edit";
    EXPECT_EQ(EventsOf(receiver.Received().back()), EventsOf(hook->body));
  }
  EXPECT_EQ(sim_.GetReservation(staying)->at("UpdatedUtc"), stayingBefore.at("UpdatedUtc"));
}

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
    EXPECT_GT(it->size(), std::string(other).size() + 30) << "carries an Id: " << *it;
  }

  sim_.SetExtraEvents(false);
  ASSERT_TRUE(sim_.CheckOut(reservation));
  EXPECT_EQ(EventsOf(receiver.Received().back()), std::vector<std::string>{mine});
}

TEST_F(MewsSimTest, HeldWebhooksGoOutOnReleaseInEitherOrder) {
  Receiver receiver;
  sim_.SetWebhookTarget(receiver.URL(), "");
  const std::vector<std::string> ids = {Guest("Started", -1h, 24h), Guest("Started", -1h, 24h),
                                        Guest("Started", -1h, 24h)};
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reversed" : "in order");
    const size_t before = receiver.Received().size();
    sim_.HoldWebhooks();
    for (const auto& id : ids) {
      auto hook = sim_.TouchReservation(id);
      ASSERT_TRUE(hook);
      EXPECT_TRUE(hook->held);
      EXPECT_EQ(hook->status, 0);
    }
    EXPECT_EQ(receiver.Received().size(), before);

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
  EXPECT_TRUE(sim_.ReleaseWebhooks().empty());
  auto log = sim_.Webhooks();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& w) { return w.held; }), 6);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& w) { return w.status == 200; }), 7);
}

TEST_F(MewsSimTest, WebhooksAreSentAgainAfterTheDelay) {
  Receiver receiver;
  sim_.SetWebhookTarget(receiver.URL(), "");
  const std::string first = Guest("Confirmed", -1h, 24h);
  const std::string second = Guest("Confirmed", -1h, 24h);
  sim_.SetWebhookResend(200ms);
  // The first message is lost on the way; Mews sends it again all the same.
  sim_.AddFault({.fault = Fault::DropWebhooks, .count = 1});
  auto lost = sim_.CheckIn(first);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->dropped);
  auto sent = sim_.CheckIn(second);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->dropped);
  EXPECT_EQ(sent->status, 200);

  ASSERT_TRUE(receiver.WaitFor(3, 5s));
  auto received = receiver.Received();
  EXPECT_EQ(common::ParseJSON(received[0].body), sent->body);
  EXPECT_EQ(common::ParseJSON(received[1].body), lost->body);
  EXPECT_EQ(common::ParseJSON(received[2].body), sent->body);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(receiver.Received().size(), 3u) << "each message is sent again once";
  auto log = sim_.Webhooks();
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
  EXPECT_EQ(receiver.Received().size(), 4u);
}

TEST_F(MewsSimTest, TwoStaysMayShareARoom) {
  const std::string first = Guest("Started", -24h, 48h);
  const std::string room = sim_.GetReservation(first)->at("AssignedResourceId");
  const std::string companion = sim_.AddCustomer({.firstName = "Bo", .lastName = "Lee"});
  const std::string second = sim_.AddReservation({.state = "Started",
                                                  .accountId = companion,
                                                  .assignedResourceId = room,
                                                  .scheduledStartUtc = Stamp(-24h),
                                                  .scheduledEndUtc = Stamp(24h)});
  const Json started{{"States", {"Started"}}, {"Limitation", {{"Count", 10}}}};
  EXPECT_EQ(Sorted(Ids(Answer("reservations/getAll/2023-06-06", started), "Reservations")), Sorted({first, second}));

  ASSERT_TRUE(sim_.CheckOut(first));
  EXPECT_EQ(Ids(Answer("reservations/getAll/2023-06-06", started), "Reservations"), std::vector<std::string>{second});
  EXPECT_EQ(sim_.GetReservation(first)->at("State"), "Processed");
  EXPECT_EQ(sim_.GetReservation(second)->at("AssignedResourceId"), room);
}

TEST_F(MewsSimTest, ListingFaultsApplyToTheRequestsTheyCount) {
  Guest("Started", -1h, 24h);
  Guest("Started", -1h, 24h);
  const std::string kReservations = "reservations/getAll/2023-06-06";
  const std::string kCustomers = "customers/getAll";
  struct Step {
    std::string operation;
    int count;  // Limitation.Count
    long status;
    int items;  // listed items; -1: not checked
  };
  struct Case {
    const char* name;
    MewsSimulator::FaultSpec fault;
    std::vector<Step> steps;
  };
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
    sim_.ClearFaults();
    sim_.AddFault(c.fault);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.operation);
      Json fields = Json::object();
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
        EXPECT_EQ(body->at("Cursor").is_null(), step.items == 0);
      }
    }
  }
}

TEST_F(MewsSimTest, RateLimitSlidesPerAccessTokenAndIgnoresRefusedRequests) {
  sim_.SetRateLimit(2, 2s);
  const auto start = std::chrono::steady_clock::now();
  auto at = [&](std::chrono::milliseconds offset, const Json& fields = Json::object()) {
    std::this_thread::sleep_until(start + offset);
    return Post("configuration/get", fields);
  };
  struct Step {
    std::chrono::milliseconds offset;
    Json fields;
    long status;
    std::string retryAfter;
  };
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
  EXPECT_EQ(recorded, (std::vector<int>{200, 200, 429, 401, 200, 429}));

  sim_.SetRateLimit(0, 0ms);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Post("configuration/get", Json::object())->status, 200);
}

}  // namespace
}  // namespace velmaro::sim
