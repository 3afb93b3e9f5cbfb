/*
 * Drives the check-in admin's activity and manual-action routes through the in-process router and
 * checks the reply, the stored event and the requests the fake gateway recorded. Events come
 * either straight from LogSimple or from a webhook or manual request, and the routes then work on
 * that same log in services_->activity. Log, gateway and handlers share state within a test, so
 * order counts: events are logged before a snapshot is taken, and gateway replies are scripted
 * before the request that consumes them. Refused retries and refused manual actions must leave
 * both the log and the gateway as they were.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.h"
#include "fixture.h"
#include "support/fixed_clock.h"

namespace velmaro::checkinadmin::testing {
namespace {

using Strings = std::vector<std::string>;

// Writes past the handlers, so no gateway request results and any type and status can be combined.
// The reservation is fixed to R1, which the retry test expects to find in the request sent. A null
// cmnd gives an event without a CMND room, as when no mapping was found. Returns the new event's
// ID.
std::string LogSimple(ActivityLog& log, const std::string& type, const std::string& mews, const Json& cmnd,
                      const std::string& status, const std::string& guest = "Ann", const Json& extra = Json()) {
  return log
      .LogEvent({.Type = type,
                 .MewsRoom = mews,
                 .CMNDRoom = cmnd,
                 .GuestName = guest,
                 .ReservationID = "R1",
                 .Status = status,
                 .ExtraData = extra})
      .value;
}

TEST_F(HandlersTest, ActivityListingFiltersAndLimits) {
  auto& log = *services_->activity;
  // Sixty events, so the default limit of 50 is visible. Odd i gives M1 with "failed" and even i
  // gives M2 with "success", 30 of each. The 20 values divisible by 3 get a null CMND room, which
  // leaves 40 events with C1.
  for (int i = 0; i < 60; ++i) {
    LogSimple(log, "checkin", i % 2 ? "M1" : "M2", i % 3 ? Json("C1") : Json(), i % 2 ? "failed" : "success");
  }
  struct Case {
    const char* name;
    const char* query;
    size_t count;
  };
  // A limit that is not entirely a positive number in range falls back to 50 instead of being
  // refused: "5x" is not read as 5, and 0 does not become 1 as it does in the log's own methods.
  // %2B decodes to a plus sign, so "+5" means 5. No event has both "success" and M1, so the 30 in
  // "status wins over room" shows that the room is ignored once a status is given.
  const Case kCases[] = {
      {"default", "", 50},
      {"explicit", "?limit=7", 7},
      {"plus sign", "?limit=%2B5", 5},
      {"not a number", "?limit=abc", 50},
      {"trailing text", "?limit=5x", 50},
      {"empty", "?limit=", 50},
      {"zero", "?limit=0", 50},
      {"negative", "?limit=-3", 50},
      {"out of range", "?limit=99999999999999999999", 50},
      {"larger than the log", "?limit=1000", 60},
      {"status", "?status=failed&limit=100", 30},
      {"status wins over room", "?status=success&room=M1&limit=100", 30},
      {"room by Mews name", "?room=M1&limit=100", 30},
      {"room by CMND name", "?room=C1&limit=100", 40},
      {"nothing matches", "?status=pending", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto reply = Call("GET", std::string("/api/activity") + c.query);
    ASSERT_EQ(reply.status, 200);
    const Json body = Body(reply);
    EXPECT_EQ(body["count"], c.count);
    // For "nothing matches" this demands an empty list rather than null or a missing field.
    ASSERT_TRUE(body["events"].is_array());
    EXPECT_EQ(body["events"].size(), c.count);
  }

  // Newest first, each event in its stored field order.
  auto reply = Call("GET", "/api/activity?limit=1");
  const std::string newest = log.GetRecentEvents(1).front().ID;
  // Compared as text, so field order and the closing newline are pinned as well, which a
  // comparison of parsed JSON would not notice.
  EXPECT_EQ(reply.body, "{\"count\":1,\"events\":[" + common::WriteJSON(EventToJSON(*log.GetEvent(newest))) + "]}\n");
  EXPECT_LT(reply.body.find("\"id\""), reply.body.find("\"timestamp\""));
}

TEST_F(HandlersTest, SingleEventOrNotFound) {
  const std::string id = LogSimple(*services_->activity, "checkout", "101", "1101", "success", "");
  auto found = Call("GET", "/api/activity/" + id);
  EXPECT_EQ(found.status, 200);
  // A single event is returned bare, without the "count" and "events" wrapper of the listing.
  EXPECT_EQ(found.body, common::JSONReply(EventToJSON(*services_->activity->GetEvent(id))));
  auto missing = Call("GET", "/api/activity/evt_ffffffffffff");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Body(missing), (Json{{"error", "Event not found"}}));
}

TEST_F(HandlersTest, RetryRefusesWhatCannotBeRetried) {
  auto& log = *services_->activity;
  struct Case {
    const char* name;
    std::string id;
    int status;
    const char* error;
  };
  // Filling this table already logs the seven events. Both a null and an empty CMND room count as
  // unmapped and lead to a mapping lookup, which fails here because the test sets no mapping.
  const Case kCases[] = {
      {"unknown event", "evt_ffffffffffff", 404, "Event not found"},
      {"succeeded", LogSimple(log, "checkin", "101", "1101", "success"), 400, "Can only retry failed events"},
      {"pending", LogSimple(log, "checkin", "101", "1101", "pending"), 400, "Can only retry failed events"},
      {"change", LogSimple(log, "modified", "101", "1101", "failed"), 400, "Can only retry check-in events"},
      {"check-out", LogSimple(log, "checkout", "101", "1101", "failed"), 400, "Can only retry check-in events"},
      {"manual", LogSimple(log, "manual_checkin", "MANUAL", "1101", "failed"), 400, "Can only retry check-in events"},
      {"still unmapped", LogSimple(log, "checkin", "404", Json(), "failed"), 404, "Still no mapping for this room"},
      {"empty CMND room, unmapped", LogSimple(log, "checkin", "405", "", "failed"), 404,
       "Still no mapping for this room"},
  };
  // Must come after the table, and the limit must exceed its seven events, so that a changed
  // status, error or update time on any of them alters the text compared at the end.
  const std::string before = Call("GET", "/api/activity?limit=100").body;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto reply = Call("POST", "/api/activity/" + c.id + "/retry");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(Body(reply), (Json{{"error", c.error}}));
  }
  EXPECT_TRUE(gateway_.Actions().empty());
  EXPECT_EQ(Call("GET", "/api/activity?limit=100").body, before) << "refused retries change nothing";
}

TEST_F(HandlersTest, RetrySendsTheCheckinAgainAndUpdatesTheSameEvent) {
  auto& log = *services_->activity;
  const Json extra{{"checkin_date", "2025-03-14"},
                   {"checkout_date", "2025-03-16"},
                   {"language", "de-DE"},
                   {"sex", "F"},
                   {"changes", nullptr}};
  // The event already carries CMND room 1101 and no mapping is set, so the retry has to use the
  // recorded room instead of looking one up.
  const std::string id = LogSimple(log, "checkin", "101", "1101", "failed", "", extra);
  const Event before = *log.GetEvent(id);

  auto reply = Call("POST", "/api/activity/" + id + "/retry");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Body(reply), (Json{{"status", "success"}, {"event_id", id}, {"error", nullptr}}));
  // No check-out first; the stay goes out as it was received, sex included
  // (it once went out empty, which greets every guest as "Mr.").
  ASSERT_EQ(gateway_.Actions(), (Strings{"checkin 1101"}));
  const Json sent = gateway_.Received()[0];
  // The event was logged with an empty guest name; the gateway gets the placeholder "Guest"
  // instead.
  EXPECT_EQ(sent["guest"], "Guest");
  EXPECT_EQ(sent["checkin_date"], "2025-03-14");
  EXPECT_EQ(sent["checkout_date"], "2025-03-16");
  EXPECT_EQ(sent["language"], "de-DE");
  EXPECT_EQ(sent["reservation_id"], "R1");
  EXPECT_EQ(sent["sex"], "F");

  const Event after = *log.GetEvent(id);
  EXPECT_EQ(after.Status, "success");
  EXPECT_EQ(after.CMNDResponse, (Json{{"success", true}}));
  EXPECT_FALSE(after.UpdatedAt.empty());
  EXPECT_EQ(after.Timestamp, before.Timestamp);
  EXPECT_EQ(after.ExtraData, before.ExtraData);
  EXPECT_EQ(log.GetRecentEvents(50).size(), 1u) << "a retry writes no new event";

  // A failing gateway: still 200, the outcome recorded on the event.
  gateway_.Clear();
  // The gateway's record was emptied just before, so Received()[0] below is this retry's request
  // and not the first one's.
  LogSimple(log, "checkin", "102", "1102", "failed");
  const std::string failing = log.GetRecentEvents(1).front().ID;
  // The gateway reports the failure in the body of an HTTP 200, so the status code alone does not
  // tell the outcome. Its error text has to reach both the reply and the event.
  gateway_.Script("checkin", {200, Json{{"success", false}, {"error", "Room not found"}}});
  reply = Call("POST", "/api/activity/" + failing + "/retry");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Body(reply), (Json{{"status", "failed"}, {"event_id", failing}, {"error", "Room not found"}}));
  EXPECT_EQ(log.GetEvent(failing)->Error, "Room not found");
  EXPECT_EQ(gateway_.Received()[0]["language"], "en-US") << "no extra data: default language";
}

TEST_F(HandlersTest, CheckinRefusedForMissingMappingIsRetriedOnceMapped) {
  // The refusal still logs a failed event and returns its ID, and with it the guest and language
  // that the later retry sends.
  auto refused = Call("POST", "/webhook/checkin", R"({"mews_room":"301","guest_name":"Ann","language":"fr-FR"})");
  ASSERT_EQ(refused.status, 404);
  const std::string id = common::GetString(Body(refused), "event_id");
  EXPECT_EQ(Body(Call("POST", "/api/activity/" + id + "/retry")), (Json{{"error", "Still no mapping for this room"}}));

  // The mapping is looked up anew at each retry, so one added after the refusal takes effect: 301
  // now leads to 3001.
  ASSERT_EQ(Call("POST", "/api/mappings", R"({"mews_room":"301","cmnd_room":"3001"})").status, 200);
  auto retried = Call("POST", "/api/activity/" + id + "/retry");
  EXPECT_EQ(Body(retried)["status"], "success");
  ASSERT_EQ(gateway_.Actions(), (Strings{"checkin 3001"}));
  EXPECT_EQ(gateway_.Received()[0]["guest"], "Ann");
  EXPECT_EQ(gateway_.Received()[0]["language"], "fr-FR");

  const Event e = *services_->activity->GetEvent(id);
  EXPECT_EQ(e.Status, "success");
  EXPECT_FALSE(e.UpdatedAt.empty());
  EXPECT_TRUE(e.CMNDRoom.is_null()) << "the event keeps the rooms it was logged with";
}

TEST_F(HandlersTest, CleanupUsesTheRequestedOrConfiguredDays) {
  using std::chrono::hours;
  // Event stamps hold whole seconds. With the fraction cut off, the newest event lies exactly on
  // the cut-off when days is 0.
  const common::TimePoint now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  struct Case {
    const char* name;
    std::string body;
    int64_t removed;
  };
  // Events 40, 10, 3 and 1 days old and one from now.
  const Case kCases[] = {
      {"no body: configured 7 days", "", 2},
      {"unreadable body: configured", "{", 2},
      {"days as text: configured", R"({"days":"30"})", 2},
      {"30 days", R"({"days":30})", 1},
      {"fraction cut towards zero", R"({"days":2.9})", 3},
      {"zero removes everything up to now", R"({"days":0})", 5},
      {"negative cut toward zero", R"({"days":-0.5})", 5},
      {"huge span clamped", R"({"days":1e300})", 0},
      {"huge negative span clamped", R"({"days":-1e300})", 5},
  };
  testsupport::FixedClock clock(now);
  // With the configured 7 days the events of 40 and 10 days go, hence 2. A value of 2.9 becomes 2
  // and also takes the 3-day-old one; -0.5 becomes 0, which puts the cut-off at now and takes all
  // five. 1e300 does not fit an int64_t, and converting it unclamped would be undefined behaviour.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(cfg_.ActivityFile());
    // Cleanup deletes events, so each case starts from a new log, and the old file must be gone
    // first or its events would be read back. The router is not rebuilt; it was made over
    // *services_ and has to find the replaced log there.
    services_->activity = NewActivityLog(cfg_.ActivityFile());
    for (int days : {40, 10, 3, 1, 0}) {
      clock.Set(now - hours(24 * days));
      LogSimple(*services_->activity, "checkin", "101", "1101", "success");
    }
    clock.Set(now);
    auto reply = Call("POST", "/api/activity/cleanup", c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(Body(reply), (Json{{"removed", c.removed}}));
  }
}

TEST_F(HandlersTest, ManualActionsBypassTheMapping) {
  Map("1101", "9999");  // must not be consulted
  auto in = Call("POST", "/api/manual/checkin", R"({"cmnd_room":"1101","reservation_id":"R5","sex":"F"})");
  ASSERT_EQ(in.status, 200);
  auto out = Call("POST", "/api/manual/checkout", R"({"cmnd_room":"1101","guest_name":"ignored"})");
  ASSERT_EQ(out.status, 200);
  // Had the mapping been applied, 1101 would show up here as 9999.
  ASSERT_EQ(gateway_.Actions(), (Strings{"checkin 1101", "checkout 1101"}));
  const Json sent = gateway_.Received()[0];
  EXPECT_EQ(sent["guest"], "Manual Test");
  EXPECT_EQ(sent["language"], "en-US");
  // The given reservation goes to the gateway, while the event checked below stores "MANUAL". The
  // "F" from the request is not passed on: sex goes out empty.
  EXPECT_EQ(sent["reservation_id"], "R5");
  EXPECT_EQ(sent["sex"], "");

  struct Case {
    const char* name;
    // A reference, so the responses must outlive the table; in and out are locals of the test and
    // do.
    const common::Response& reply;
    const char* type;
    const char* guest;
  };
  const Case kCases[] = {{"check-in", in, "manual_checkin", "Manual Test"}, {"check-out", out, "manual_checkout", ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Event e = EventOf(c.reply);
    EXPECT_EQ(Body(c.reply), (Json{{"status", "success"}, {"event_id", e.ID}, {"error", nullptr}}));
    EXPECT_EQ(e.Type, c.type);
    EXPECT_EQ(e.MewsRoom, "MANUAL");
    EXPECT_EQ(e.ReservationID, "MANUAL");
    EXPECT_EQ(e.CMNDRoom, "1101");
    EXPECT_EQ(e.GuestName, c.guest);
    EXPECT_TRUE(e.ExtraData.is_null());
  }

  // A gateway failure is an outcome and not a request error: the reply stays 200 and the event is
  // logged as failed.
  gateway_.Script("checkout", {200, Json{{"success", false}, {"error", "CMND unreachable"}}});
  auto failed = Call("POST", "/api/manual/checkout", R"({"cmnd_room":"1101"})");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(Body(failed)["status"], "failed");
  EXPECT_EQ(Body(failed)["error"], "CMND unreachable");
  EXPECT_EQ(EventOf(failed).Status, "failed");
}

TEST_F(HandlersTest, ManualActionsRefuseBadRequests) {
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    int status;
    const char* error;
  };
  // An empty list is valid JSON but no object, so it is answered like a missing body, while an
  // empty object gets as far as the room check. A numeric room is refused, not converted to text.
  const Case kCases[] = {
      {"GET", "GET", R"({"cmnd_room":"1101"})", 405, "Method not allowed"},
      {"no body", "POST", "", 400, "No JSON payload"},
      {"list", "POST", "[]", 400, "No JSON payload"},
      {"room missing", "POST", "{}", 400, "cmnd_room is required"},
      {"room a number", "POST", R"({"cmnd_room":1101})", 400, "cmnd_room is required"},
  };
  for (const char* path : {"/api/manual/checkin", "/api/manual/checkout"}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(path) + " " + c.name);
      auto reply = Call(c.method, path, c.body);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(Body(reply), (Json{{"error", c.error}}));
    }
  }
  EXPECT_TRUE(gateway_.Actions().empty());
  // Unlike a webhook refused for a missing mapping, a malformed manual request leaves no event
  // behind.
  EXPECT_TRUE(services_->activity->GetRecentEvents(50).empty());
}

TEST_F(HandlersTest, StatisticsComeFromTheLog) {
  LogSimple(*services_->activity, "checkin", "101", "1101", "success");
  LogSimple(*services_->activity, "checkin", "101", "1101", "failed");
  auto reply = Call("GET", "/api/activity/statistics");
  EXPECT_EQ(reply.status, 200);
  // Compared with the log's own figures, so this covers the route and not the arithmetic; the
  // fixed total of 2 rules out two equally empty answers.
  EXPECT_EQ(Body(reply), services_->activity->GetStatistics());
  EXPECT_EQ(Body(reply)["total"], 2);
}

}  // namespace
}  // namespace velmaro::checkinadmin::testing
