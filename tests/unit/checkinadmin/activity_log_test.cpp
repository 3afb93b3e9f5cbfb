/*
 * Tests the activity log against real files in temporary directories: its layout on disk, its
 * queries, cleanup, statistics, recovery from odd contents and use from several threads. A test
 * either seeds a file by hand and opens an ActivityLog on it, or logs events and reads the file
 * back. Position in the "events" list is the order of age, newest first, and the listings return
 * events in that order. Where stamps or cut-offs matter, a FixedClock supplies the current time,
 * and it has to exist before the log operation that reads it.
 */
#include "checkinadmin/activity_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "test_util.h"

namespace velmaro::checkinadmin {
namespace {

using common::Json;
using testing::FixedClock;
using testing::ReadAll;
using testing::TempDir;

// A stored event in file form, for seeding hand-made logs.
Json storedEvent(const std::string& id, const std::string& timestamp, const std::string& status = "success",
                 const std::string& mewsRoom = "101", const Json& cmndRoom = "1101") {
  // The room is taken as Json so that a test can store null or a number in it. "extra_data" and
  // "updated_at" are left out, as in a file whose event has neither.
  return Json{{"id", id},
              {"timestamp", timestamp},
              {"type", "checkin"},
              {"mews_room", mewsRoom},
              {"cmnd_room", cmndRoom},
              {"guest_name", "Guest"},
              {"reservation_id", ""},
              {"status", status},
              {"error", nullptr},
              {"cmnd_response", nullptr}};
}

// The list is written in the order given, so callers pass the newest event first. The text is
// compact, unlike the indented form the log writes, so a rewrite by the log changes the bytes even
// if the events stay the same. A failed ASSERT here leaves only this helper and not the calling
// test.
void seed(const std::string& file, const std::vector<Json>& events) {
  ASSERT_TRUE(common::WriteFileAtomic(file, common::WriteJSON(Json{{"events", events}})));
}

// Keeps the order, so comparing the result checks sorting as well as selection.
std::vector<std::string> idsOf(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.ID);
  return out;
}

TEST(ActivityLogFile, NewLogAndEventLayout) {
  TempDir dir;
  FixedClock clock("2025-03-14T09:26:53Z");
  const std::string file = dir.File("data/activity.json");
  ActivityLog log(file);
  // Opening the log is enough to create the file with an empty list; no event has to be logged
  // first.
  EXPECT_EQ(ReadAll(file), "{\n  \"events\": []\n}");

  const std::string id =
      log.LogEvent({.Type = "checkout",
                    .MewsRoom = "101",
                    .CMNDRoom = "1101",
                    .ReservationID = "r-1",
                    .Status = "failed",
                    .Error = "Room <1> & more",
                    .CMNDResponse = Json{{"success", false}, {"error", "x"}, {"http_code", nullptr}}})
          .value;
  // Four characters of "evt_" plus twelve hex digits.
  ASSERT_EQ(id.size(), 16u);
  EXPECT_TRUE(id.starts_with("evt_"));
  // The search starts at index 4 because the letters of the prefix are not hex digits.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;

  // Declared key order, nested keys sorted, no "extra_data" for null and no
  // "updated_at" until the first status update.
  EXPECT_EQ(ReadAll(file),
            "{\n"
            "  \"events\": [\n"
            "    {\n"
            "      \"id\": \"" +
                id +
                "\",\n"
                "      \"timestamp\": \"2025-03-14T09:26:53Z\",\n"
                "      \"type\": \"checkout\",\n"
                "      \"mews_room\": \"101\",\n"
                "      \"cmnd_room\": \"1101\",\n"
                "      \"guest_name\": \"\",\n"
                "      \"reservation_id\": \"r-1\",\n"
                "      \"status\": \"failed\",\n"
                "      \"error\": \"Room \\u003c1\\u003e \\u0026 more\",\n"
                "      \"cmnd_response\": {\n"
                "        \"error\": \"x\",\n"
                "        \"http_code\": null,\n"
                "        \"success\": false\n"
                "      }\n"
                "    }\n"
                "  ]\n"
                "}");

  clock.Advance(std::chrono::seconds(60));
  const std::string second = log.LogEvent({.Type = "checkin",
                                           .MewsRoom = "102",
                                           .GuestName = "Ann",
                                           .Status = "success",
                                           .CMNDResponse = "plain text",
                                           .ExtraData = Json{{"language", "en"}}})
                                 .value;
  // New events go in at index 0, so the checkout logged first has moved to index 1.
  const auto stored = common::ParseJSON(ReadAll(file));
  ASSERT_TRUE(stored);
  const Json& newest = (*stored)["events"][0];
  EXPECT_EQ(newest["id"], second);
  EXPECT_EQ(newest["extra_data"], Json({{"language", "en"}}));
  // CMNDRoom was not set, and unlike "extra_data" a null room is written out as null instead of
  // being left out.
  EXPECT_TRUE(newest["cmnd_room"].is_null());
  EXPECT_EQ(newest["cmnd_response"], "plain text");
  EXPECT_FALSE(newest.contains("updated_at"));
  EXPECT_EQ((*stored)["events"][1]["id"], id);

  // Written and parsed again so that both sides are parsed Json and key order plays no part; the
  // layout itself is pinned above.
  const Json reply = common::ParseJSON(common::WriteJSON(EventToJSON(*log.GetEvent(second)))).value();
  EXPECT_EQ(reply, newest) << "the reply form is the file form";
}

TEST(ActivityLogFile, ThousandAndFirstEventDropsTheOldest) {
  TempDir dir;
  const std::string file = dir.File("activity.json");
  std::vector<Json> events;
  // All seeded events share one stamp, so only their place in the list can decide which is the
  // oldest: old_999, at the end.
  for (int i = 0; i < 1000; ++i) events.push_back(storedEvent("old_" + std::to_string(i), "2025-03-14T09:00:00Z"));
  seed(file, events);
  ActivityLog log(file);

  const std::string id = log.LogEvent({.Type = "checkin", .MewsRoom = "1", .Status = "success"}).value;
  // The limit is well above 1000, so the size found is that of the log and not of the listing.
  // After the insert old_0 is second and old_998 last, which means exactly one event was dropped.
  const auto all = log.GetRecentEvents(5000);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().ID, id);
  EXPECT_EQ(all[1].ID, "old_0");
  EXPECT_EQ(all.back().ID, "old_998");
}

TEST(ActivityLogFile, UpdateEventStatus) {
  TempDir dir;
  FixedClock clock("2025-03-14T09:26:53Z");
  const std::string file = dir.File("activity.json");
  ActivityLog log(file);
  const std::string id = log.LogEvent({.Type = "checkin",
                                       .MewsRoom = "101",
                                       .CMNDRoom = "1101",
                                       .GuestName = "Ann",
                                       .ReservationID = "r",
                                       .Status = "failed",
                                       .Error = "Room occupied",
                                       .CMNDResponse = Json{{"success", false}},
                                       .ExtraData = Json{{"language", "de"}}})
                             .value;
  const std::string before = ReadAll(file);

  // The false return is the only sign of an unknown ID; the file has to stay byte for byte the
  // same.
  EXPECT_FALSE(log.UpdateEventStatus("evt_000000000000", "success", nullptr, nullptr).value);
  EXPECT_EQ(ReadAll(file), before) << "an unknown ID writes nothing";

  // The moved clock tells the two stamps apart: 09:26:53 plus 30 seconds gives 09:27:23 for
  // UpdatedAt, while Timestamp keeps the time of logging.
  clock.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(log.UpdateEventStatus(id, "success", nullptr, Json{{"success", true}}).value);
  const auto e = log.GetEvent(id);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Status, "success");
  // The null passed in replaces "Room occupied", so a successful retry leaves no stale error
  // behind.
  EXPECT_TRUE(e->Error.is_null());
  EXPECT_EQ(e->CMNDResponse, Json({{"success", true}}));
  EXPECT_EQ(e->UpdatedAt, "2025-03-14T09:27:23Z");
  EXPECT_EQ(e->Timestamp, "2025-03-14T09:26:53Z");
  EXPECT_EQ(e->GuestName, "Ann");
  EXPECT_EQ(e->ExtraData, Json({{"language", "de"}}));
}

TEST(ActivityLogQueries, ListingsByRecencyStatusAndRoom) {
  TempDir dir;
  const std::string file = dir.File("activity.json");
  // Each event covers one matching rule: e5 and e3 have "101" only as CMND room, e4 has none, e2
  // has the number 101, and e1 has "Failed" with a capital.
  seed(file, {
                 storedEvent("e6", "2025-03-14T09:06:00Z", "failed", "101", "1101"),
                 storedEvent("e5", "2025-03-14T09:05:00Z", "success", "102", "101"),
                 storedEvent("e4", "2025-03-14T09:04:00Z", "failed", "103", nullptr),
                 storedEvent("e3", "2025-03-14T09:03:00Z", "success", "MANUAL", "101"),
                 storedEvent("e2", "2025-03-14T09:02:00Z", "failed", "104", 101),
                 storedEvent("e1", "2025-03-14T09:01:00Z", "Failed", "101", "1101"),
             });
  ActivityLog log(file);

  struct Case {
    const char* name;
    std::vector<Event> got;
    std::vector<std::string> want;
  };
  // The limit counts matches and not events looked at: "failed" with limit 2 passes over e5 and
  // still returns e6 and e4. Limits below 1 are raised to 1, so these methods never read 0 as "no
  // limit".
  const Case kCases[] = {
      {"recent 3", log.GetRecentEvents(3), {"e6", "e5", "e4"}},
      {"recent beyond size", log.GetRecentEvents(100), {"e6", "e5", "e4", "e3", "e2", "e1"}},
      {"recent limit 0 reads as 1", log.GetRecentEvents(0), {"e6"}},
      {"recent negative limit reads as 1", log.GetRecentEvents(-5), {"e6"}},
      {"status exact match", log.GetEventsByStatus("failed", 10), {"e6", "e4", "e2"}},
      {"status stops at limit", log.GetEventsByStatus("failed", 2), {"e6", "e4"}},
      {"status limit 0 reads as 1", log.GetEventsByStatus("success", 0), {"e5"}},
      // Mews room 101, or a CMND room that is the text "101"; the number 101 does not match.
      {"room by either name", log.GetEventsByRoom("101", 10), {"e6", "e5", "e3", "e1"}},
      {"room by CMND room only", log.GetEventsByRoom("1101", 10), {"e6", "e1"}},
      {"room with null CMND room", log.GetEventsByRoom("103", 10), {"e4"}},
      {"room limit", log.GetEventsByRoom("101", 2), {"e6", "e5"}},
      {"room unknown", log.GetEventsByRoom("999", 10), {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(idsOf(c.got), c.want);
  }
  EXPECT_FALSE(log.GetEvent("nope").has_value());
  EXPECT_EQ(log.GetEvent("e4")->MewsRoom, "103");
}

TEST(ActivityLogCleanup, RemovesEventsAtOrBeforeTheCutoff) {
  // The clock will stand at 2025-03-14T12:00:00Z, so "day" is exactly 24 hours old and
  // "day_minus_1s" one second younger. Stamps that cannot be read have no age and must survive
  // every cleanup.
  const std::vector<Json> events = {
      storedEvent("future", "2025-03-20T00:00:00Z"),
      storedEvent("now", "2025-03-14T12:00:00Z"),
      storedEvent("day_minus_1s", "2025-03-13T12:00:01Z"),
      storedEvent("day", "2025-03-13T12:00:00Z"),
      // Hand-edited stamps without the Z are UTC too.
      storedEvent("nz_day_minus_1s", "2025-03-13T12:00:01"),
      storedEvent("nz_day", "2025-03-13T12:00:00"),
      storedEvent("garbage", "yesterday"),
      storedEvent("empty", ""),
  };
  struct Case {
    const char* name;
    int64_t days;
    std::vector<std::string> kept;
  };
  // Multiplying the extreme day counts into seconds would overflow int64_t, so they only work if
  // the span is limited first.
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  const std::vector<std::string> all = {"future",          "now",    "day_minus_1s", "day",
                                        "nz_day_minus_1s", "nz_day", "garbage",      "empty"};
  // With 1 day the cut-off is 2025-03-13T12:00:00Z and the two events stamped exactly then go,
  // leaving six. With -5 days it is 2025-03-19T12:00:00Z, still twelve hours before "future",
  // which therefore stays. The smallest int64_t pushes the cut-off past "future" too, and only the
  // two unreadable stamps remain.
  const Case kCases[] = {
      {"0 days: all but the future", 0, {"future", "garbage", "empty"}},
      {"1 day: exactly a day old goes", 1, {"future", "now", "day_minus_1s", "nz_day_minus_1s", "garbage", "empty"}},
      {"2 days: nothing that old", 2, all},
      {"negative days: cut-off in the future", -5, {"future", "garbage", "empty"}},
      {"huge days remove nothing", kMax, all},
      {"huge negative days remove all readable", kMin, {"garbage", "empty"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FixedClock clock("2025-03-14T12:00:00Z");
    const std::string file = dir.File("activity.json");
    seed(file, events);
    const std::string before = ReadAll(file);
    ActivityLog log(file);

    const int64_t removed = log.CleanupOldEvents(c.days).value;
    // The kept IDs are a subset of the seeded ones, so the unsigned subtraction cannot wrap.
    EXPECT_EQ(removed, static_cast<int64_t>(events.size() - c.kept.size()));
    EXPECT_EQ(idsOf(log.GetRecentEvents(100)), c.kept);
    if (removed == 0) {
      EXPECT_EQ(ReadAll(file), before) << "nothing removed, nothing written";
    }
  }
}

TEST(ActivityLogStatistics, CountsAndRate) {
  struct Case {
    const char* name;
    std::vector<std::string> statuses;
    std::string want;  // compact JSON as replied
  };
  // The rate is successes over all events in percent, rounded to one decimal: 2 of 3 gives 66.7
  // and 1 of 6 gives 16.7. An empty log gives 0 instead of dividing by zero. "Success" and
  // "retrying" fall under no status count but still belong to the total, so 1 of 8 is 12.5
  // although the three counts add up to 6.
  const Case kCases[] = {
      {"empty", {}, R"({"failed":0,"last_24h":0,"pending":0,"success":0,"success_rate":0,"total":0})"},
      {"2 of 3",
       {"success", "success", "failed"},
       R"({"failed":1,"last_24h":3,"pending":0,"success":2,"success_rate":66.7,"total":3})"},
      {"1 of 8, others uncounted",
       {"success", "pending", "failed", "Success", "retrying", "failed", "failed", "failed"},
       R"({"failed":4,"last_24h":8,"pending":1,"success":1,"success_rate":12.5,"total":8})"},
      {"all successful",
       {"success", "success"},
       R"({"failed":0,"last_24h":2,"pending":0,"success":2,"success_rate":100,"total":2})"},
      {"1 of 6 rounds up",
       {"success", "failed", "failed", "failed", "failed", "failed"},
       R"({"failed":5,"last_24h":6,"pending":0,"success":1,"success_rate":16.7,"total":6})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FixedClock clock("2025-03-14T12:00:00Z");
    const std::string file = dir.File("activity.json");
    std::vector<Json> events;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      // One hour before the fixed clock, so last_24h equals the total in each case.
      events.push_back(storedEvent("e" + std::to_string(i), "2025-03-14T11:00:00Z", c.statuses[i]));
    }
    seed(file, events);
    EXPECT_EQ(common::WriteJSON(ActivityLog(file).GetStatistics()), c.want);
  }
}

TEST(ActivityLogStatistics, LastDayCountsReadableStampsStrictlyInside) {
  TempDir dir;
  FixedClock clock("2025-03-14T12:00:00Z");
  const std::string file = dir.File("activity.json");
  seed(file, {
                 storedEvent("a", "2025-03-14T11:59:59"),   // no Z, read as UTC: inside
                 storedEvent("b", "2025-03-13T12:00:01Z"),  // inside
                 storedEvent("c", "2025-03-13T12:00:00Z"),  // exactly 24 h: outside
                 storedEvent("e", "not a time"),
             });
  const Json stats = ActivityLog(file).GetStatistics();
  // The event with the unreadable stamp counts in the total but not in the last day.
  EXPECT_EQ(stats["total"], 4);
  EXPECT_EQ(stats["last_24h"], 2) << common::WriteJSON(stats);
}

TEST(ActivityLogFile, ReadsOddFilesAndKeepsWhatItCannotRead) {
  struct Case {
    const char* name;
    std::string contents;
    std::vector<std::string> wantIDs;
    bool wantCopy;
  };
  // A copy is wanted whenever something in the file cannot be taken over: the whole text, a wrong
  // "events" value, or single fields and entries as in "odd field types", where the 7 is skipped
  // and events a and b remain. A null list simply reads as empty. A number as CMND room or an
  // object as error is accepted as it stands.
  const Case kCases[] = {
      {"not JSON", "{\"events\": [", {}, true},
      {"events not a list", R"({"events": {"id": "x"}})", {}, true},
      {"events null", R"({"events": null})", {}, false},
      {"odd field types",
       R"({"events": [{"id": "a", "status": true, "timestamp": 5}, 7, {"id": "b"}]})",
       {"a", "b"},
       true},
      {"sound file", R"({"events": [{"id": "a", "cmnd_room": 5, "error": {"x": 1}}]})", {"a"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.File("activity.json");
    ASSERT_TRUE(common::WriteFileAtomic(file, c.contents));
    ActivityLog log(file);
    EXPECT_EQ(idsOf(log.GetRecentEvents(10)), c.wantIDs);

    // The first write replaces the file, so from here on the copy is the only place where the
    // unreadable content still exists.
    const std::string id = log.LogEvent({.Type = "checkin", .MewsRoom = "1", .Status = "success"}).value;
    const auto copies = dir.FilesStartingWith("activity.json.corrupt-");
    ASSERT_EQ(copies.size(), c.wantCopy ? 1u : 0u);
    if (c.wantCopy) {
      // The copy must hold the original bytes and not a re-serialized version, which would already
      // lack what could not be read.
      EXPECT_EQ(ReadAll(dir.File(copies[0])), c.contents);
    }
    ASSERT_EQ(log.GetRecentEvents(1).size(), 1u);
    EXPECT_EQ(log.GetRecentEvents(1)[0].ID, id);

    (void)log.LogEvent({.Type = "checkin", .MewsRoom = "2", .Status = "success"});
    EXPECT_EQ(dir.FilesStartingWith("activity.json.corrupt-").size(), copies.size()) << "one copy per bad content";
  }
}

// Regression: the log trusted its last snapshot while the file's inode, size
// and time stamps were unchanged, so an edit of the same size within one
// clock tick of the file system was missed and the next write overwrote it.
TEST(ActivityLogFile, SameSizeEditInPlaceIsSeenByTheNextOperation) {
  TempDir dir;
  const std::string file = dir.File("activity.json");
  ActivityLog log(file);
  // futimens cannot put back the inode change time, so whether all stamps agree depends on the
  // edit falling into the same clock tick. Twenty rounds give that many chances to hit it.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string id = log.LogEvent({.Type = "checkin", .MewsRoom = "101", .GuestName = "Ann"}).value;
    std::string text = ReadAll(file);
    // Finds the event just logged: it is first in the file, and the names from earlier rounds have
    // already become "Bob".
    const auto at = text.find("\"Ann\"");
    ASSERT_NE(at, std::string::npos);
    // Both quoted names are 5 bytes long, which keeps the file size unchanged.
    text.replace(at, 5, "\"Bob\"");

    // Rewrite the bytes in place (same inode, same size) and put the
    // modification time back, as a file system with one-second stamps would.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Opened without O_TRUNC and written from offset 0, so the file keeps its inode and never
    // changes size.
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);

    EXPECT_EQ(log.GetEvent(id)->GuestName, "Bob");
    (void)log.LogEvent({.Type = "checkout", .MewsRoom = "101"});
    // Logging rewrites the whole list, so a log working from an outdated snapshot would bring
    // "Ann" back here.
    EXPECT_EQ(log.GetEvent(id)->GuestName, "Bob") << "the next write keeps the edit";
  }
}

TEST(ActivityLogConcurrency, ParallelLoggingLosesNothing) {
  TempDir dir;
  ActivityLog log(dir.File("activity.json"));
  // 8 times 50 makes 400 events, well under the 1000 the log keeps, so a missing event can only
  // have been lost by a race and not dropped for age.
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The log
    // is shared by reference, which holds because the threads are joined before it is destroyed.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) {
        (void)log.LogEvent({.Type = "checkin",
                            .MewsRoom = std::to_string(t),
                            .ReservationID = std::to_string(i),
                            .Status = "success"});
        // Mixes reads in between the writes: five per thread, at i = 0, 10, 20, 30 and 40.
        if (i % 10 == 0) (void)log.GetStatistics();
      }
    });
  }
  for (auto& th : threads) th.join();

  const auto all = log.GetRecentEvents(1000);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> ids;
  for (const auto& e : all) ids.insert(e.ID);
  EXPECT_EQ(ids.size(), all.size()) << "IDs are unique";
  // Each thread's own events appear newest first.
  for (int t = 0; t < kThreads; ++t) {
    // The Mews room names the thread and the reservation ID its running number, 0 to 49. Starting
    // from 50, each number must be lower than the one before, so the thread's own order has
    // survived however the threads were interleaved.
    int last = kEach;
    for (const auto& e : all) {
      if (e.MewsRoom != std::to_string(t)) continue;
      EXPECT_LT(std::stoi(e.ReservationID), last);
      last = std::stoi(e.ReservationID);
    }
  }
}

}  // namespace
}  // namespace velmaro::checkinadmin
