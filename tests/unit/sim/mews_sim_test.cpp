#include "mews_sim.h"

#include <chrono>
#include <mutex>
#include <string>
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

 private:
  common::Response take(const common::Request& r) {
    std::lock_guard lock(mu_);
    received_.push_back(r);
    return common::Response::JSON(200, Json{{"status", "ok"}});
  }
  common::HttpServer server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<common::Request> received_;
};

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

}  // namespace
}  // namespace velmaro::sim
