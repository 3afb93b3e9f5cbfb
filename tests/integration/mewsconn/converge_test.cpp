// The TVs end up showing what Mews shows, whatever Mews and the hotel's
// machines do on the way: webhooks for every edit, re-sent, lost or out of
// order; CMND down; a lost record; odd answers; rate limits; a kill in the
// middle of a group arrival. The real velmaro process between the Mews and
// CMND simulators.
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mewsconn_process.h"

#include <gtest/gtest.h>

namespace velmaro {
namespace {

using namespace std::chrono_literals;
using common::Json;
using sim::CMNDSimulator;
using sim::MewsSimulator;

class ConvergeTest : public testing::MewsconnProcessTest {
 protected:
  // Checked in through Mews with its webhook; waits until the TV greets them.
  std::string arrive(const std::string& room, const std::string& first, const std::string& last) {
    const std::string id = stay(room, guest(first, last, "en-GB"), false);
    EXPECT_TRUE(mews_.CheckIn(id).has_value());
    return id;
  }
  Json adminGet(const std::string& path) {
    auto reply = client_.Get("http://127.0.0.1:" + std::to_string(harness::ListenPort(cfg_, "checkin_admin")) + path,
                             {{"X-API-Key", testing::kAdminKey}});
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? common::ParseJSON(reply->body).value_or(Json()) : Json();
  }
};

// A check-out ends a stay, not a room: a departed guest's late or repeated
// news never clears the TV of the guest who is in the room now.
TEST_F(ConvergeTest, LateCheckOutNeverClearsTheNextGuest) {
  startVelmaro();
  const std::string room = mews_.AddRoom("101");
  const std::string anna = arrive(room, "Anna", "Berg");
  ASSERT_TRUE(eventually([&] { return tvGreets("101", "Berg"); }));

  // Anna's check-out webhook is lost; Bo checks in to her room.
  mews_.AddFault({.fault = MewsSimulator::Fault::DropWebhooks, .count = 1});
  ASSERT_TRUE(mews_.CheckOut(anna).has_value());
  arrive(room, "Bo", "Li");
  ASSERT_TRUE(eventually([&] { return tvGreets("101", "Li"); }));
  settle();
  const auto before = mark();

  // Anna's reservation edited after departure, her webhook re-sent, a
  // reconciliation: Bo stays greeted, and nothing is sent.
  ASSERT_TRUE(mews_.TouchReservation(anna).has_value());
  mews_.NotifyReservations({anna, anna});
  EXPECT_EQ(roomStatus().status, 200);
  settle();
  EXPECT_TRUE(since(before).empty());

  // A second guest sharing a greeted room is not greeted over the first,
  // and leaving early clears nobody.
  const std::string room2 = mews_.AddRoom("102");
  arrive(room2, "Cara", "Moss");
  ASSERT_TRUE(eventually([&] { return tvGreets("102", "Moss"); }));
  const std::string sharer = arrive(room2, "Dan", "Holt");
  ASSERT_TRUE(mews_.CheckOut(sharer).has_value());
  EXPECT_EQ(roomStatus().status, 200);
  settle();
  EXPECT_TRUE(tvGreets("102", "Moss"));
  EXPECT_TRUE(tvGreets("101", "Li"));
  EXPECT_EQ(greetings("102"), 1);
}

// Webhooks for edits that change nothing the TV shows, repeated and re-sent,
// forward nothing; a real change is forwarded once.
TEST_F(ConvergeTest, OnlyWhatChangedIsForwarded) {
  startVelmaro();
  mews_.SetExtraEvents(true);
  mews_.SetWebhookResend(300ms);
  mews_.SetServiceOrderUpdatedOnCustomerEdit(true);
  std::vector<std::string> stays;
  std::vector<std::string> customers;
  for (int i = 0; i < 5; ++i) {
    customers.push_back(guest("Guest", "No" + std::to_string(i), "en-GB"));
    stays.push_back(stay(mews_.AddRoom(std::to_string(201 + i)), customers.back(), false));
    ASSERT_TRUE(mews_.CheckIn(stays.back()).has_value());
  }
  settle();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(greetings(std::to_string(201 + i)), 1) << i;
  cmnd_.ClearDocuments();

  for (int round = 0; round < 3; ++round) {
    for (const auto& id : stays) ASSERT_TRUE(mews_.TouchReservation(id).has_value());
  }
  EXPECT_EQ(roomStatus().status, 200);
  settle();
  EXPECT_TRUE(tv().empty()) << "unchanged stays are neither cleared nor greeted again";

  ASSERT_TRUE(mews_.SetLanguage(customers[2], "de-DE").has_value());
  settle();
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_EQ(tv(), (std::vector<std::string>{"HTNG_HotelCheckOutNotifRQ 203", "HTNG_HotelCheckInNotifRQ 203"}));
}

// A stay counts as done only once CMND took it: CMND down, a kill, a lost
// record are all repaired by the next reconciliation, without greeting
// anyone twice.
TEST_F(ConvergeTest, FailuresAndALostRecordAreRepairedByTheNextRun) {
  startVelmaro();
  const std::string anna = arrive(mews_.AddRoom("101"), "Anna", "Berg");
  const std::string bo = arrive(mews_.AddRoom("102"), "Bo", "Li");
  ASSERT_TRUE(eventually([&] { return tvGreets("101", "Berg") && tvGreets("102", "Li"); }));

  // CMND is down while Cara arrives and Bo leaves.
  cmnd_.SetFault(CMNDSimulator::Fault::RefuseConnections);
  const std::string cara = arrive(mews_.AddRoom("103"), "Cara", "Moss");
  ASSERT_TRUE(mews_.CheckOut(bo).has_value());
  // Both webhooks' forwards were tried and failed (nothing reaches CMND to
  // settle on meanwhile, so this waits on the check-in admin's log).
  ASSERT_TRUE(eventually([&] {
    const Json activity = adminGet("/api/activity");
    int failed = 0;
    for (const Json& event : activity.value("events", Json::array())) failed += event.value("status", "") == "failed";
    return failed >= 2;
  }));
  EXPECT_FALSE(tvGreets("103", "Moss"));
  cmnd_.SetFault(CMNDSimulator::Fault::None);
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_TRUE(tvGreets("103", "Moss"));
  EXPECT_TRUE(tvCleared("102"));

  // Killed, its record lost, and meanwhile Anna left and Dan arrived.
  ::kill(proc_->Pid(), SIGKILL);
  proc_->Stop();
  std::filesystem::remove(dir_.Path() + "/data/synced_state.json");
  ASSERT_TRUE(mews_.CheckOut(anna).has_value());
  const std::string dan = stay(mews_.AddRoom("104"), guest("Dan", "Holt", "en-GB"), true);
  restartVelmaro();
  const auto before = mark();
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_TRUE(tvCleared("101"));
  EXPECT_TRUE(tvGreets("104", "Holt"));
  EXPECT_EQ(greetings("103"), 1) << "a guest whose TV shows them is not greeted again";
  EXPECT_EQ(since(before), (std::vector<std::string>{"HTNG_HotelCheckOutNotifRQ 101", "HTNG_HotelCheckOutNotifRQ 104",
                                                     "HTNG_HotelCheckInNotifRQ 104"}));
  const auto after = mark();
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_TRUE(since(after).empty());
  (void)cara;
  (void)dan;
}

// A stay for a room without a mapping is refused once, not every run, and
// greeted as soon as the room is mapped.
TEST_F(ConvergeTest, UnmappedRoomIsTriedAgainWhenMapped) {
  startVelmaro(0, [](Json& cfg) {
    cfg["checkin_admin"]["fail_on_missing_mapping"] = true;
    cfg["checkin_admin"]["auto_create_mapping"] = false;
  });
  stay(mews_.AddRoom("301"), guest("Anna", "Berg", "en-GB"), true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(roomStatus().status, 200);
  EXPECT_EQ(adminGet("/api/activity")["events"].size(), 1u) << "refused once, not every run";
  EXPECT_TRUE(tv().empty());

  auto mapped = client_.Post(
      "http://127.0.0.1:" + std::to_string(harness::ListenPort(cfg_, "checkin_admin")) + "/api/mappings",
      "application/json", R"({"mews_room":"301","cmnd_room":"3-01"})", {{"X-API-Key", testing::kAdminKey}});
  ASSERT_TRUE(mapped && mapped->status == 200);
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_TRUE(tvGreets("3-01", "Berg"));
}

// A room or guest Mews could not give is never forwarded under a resource
// id or as "Unknown Guest"; the next run takes it up.
TEST_F(ConvergeTest, IncompleteReadsForwardNothing) {
  startVelmaro();
  const std::string room = mews_.AddRoom("101");
  mews_.AddFault({.fault = MewsSimulator::Fault::Status500, .operation = "resources/getAll", .count = 1});
  arrive(room, "Anna", "Berg");
  settle();
  EXPECT_TRUE(since(0).empty());
  EXPECT_EQ(adminGet("/api/mappings")["count"], 0) << "no mapping made up for a resource id";

  mews_.AddFault({.fault = MewsSimulator::Fault::Status500, .operation = "customers/getAll", .count = 1});
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_TRUE(since(0).empty());
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_EQ(since(0), testing::kCheckIn);
  EXPECT_TRUE(tvGreets("101", "Berg"));
}

// One odd answer cannot empty the hotel; a real mass departure is acted on
// once a second run confirms it.
TEST_F(ConvergeTest, OneEmptyListingChecksNobodyOut) {
  startVelmaro();
  std::vector<std::string> stays;
  for (int i = 0; i < 10; ++i)
    stays.push_back(stay(mews_.AddRoom(std::to_string(401 + i)), guest("G", "x", "en"), true));
  EXPECT_EQ(roomStatus().status, 200);
  cmnd_.ClearDocuments();

  mews_.AddFault({.fault = MewsSimulator::Fault::EmptyListing, .count = 1});
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_TRUE(proc_->WaitForStderr({"their check-outs wait for the next run to confirm"}));
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_TRUE(tv().empty()) << "nobody checked out, nobody greeted again";

  mews_.AddFault({.fault = MewsSimulator::Fault::DropWebhooks});
  for (const auto& id : stays) ASSERT_TRUE(mews_.CheckOut(id).has_value());
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_TRUE(tv().empty());
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_EQ(tv().size(), stays.size());
}

// Webhooks delivered newest first (a check-out before its check-in) end
// with what Mews shows: everybody gone, no TV greeting a departed guest.
TEST_F(ConvergeTest, WebhooksOutOfOrderEndAsMewsShows) {
  startVelmaro();
  mews_.HoldWebhooks();
  for (int i = 0; i < 20; ++i) {
    const std::string id = stay(mews_.AddRoom(std::to_string(501 + i)), guest("G", std::to_string(i), "en"), false);
    ASSERT_TRUE(mews_.CheckIn(id).has_value());
    ASSERT_TRUE(mews_.CheckOut(id).has_value());
  }
  for (const auto& hook : mews_.ReleaseWebhooks(true)) EXPECT_EQ(hook.status, 200);
  settle();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(tvCleared(std::to_string(501 + i))) << i;
}

// The intake warns without a secret, keeps a hostile body on one log line,
// and logs refusals once a minute.
TEST_F(ConvergeTest, WebhookIntakeIsBoundedAndLogsSafely) {
  startVelmaro(0, [](Json& cfg) { cfg["mewsconn"]["mews_webhook_secret"] = ""; });
  EXPECT_TRUE(proc_->WaitForStderr({"WARNING: mews_webhook_secret is empty"}));
  auto forged = client_.Post(url("/webhook/mews"), "application/json",
                             "{}\n2026/01/01 00:00:00 [mewsconn] Guest checked in: Forged");
  ASSERT_TRUE(forged.has_value());
  auto lines = proc_->Stderr();
  EXPECT_EQ(lines.find("\n2026/01/01 00:00:00 [mewsconn] Guest checked in: Forged"), std::string::npos) << lines;

  auto huge = client_.Post(url("/webhook/mews"), "application/json", "{\"x\":\"" + std::string(2 << 20, 'a') + "\"}");
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->status, 413);

  // A hundred ids, each named five times in one message: looked at once.
  std::string events;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 100; ++i) {
      if (!events.empty()) events += ",";
      events += R"({"Discriminator":"ServiceOrderUpdated","Value":{"Id":"id-)" + std::to_string(i) + R"("}})";
    }
  }
  auto many = client_.Post(url("/webhook/mews"), "application/json", R"({"Events":[)" + events + "]}");
  ASSERT_TRUE(many && many->status == 200);
  ASSERT_TRUE(proc_->WaitForStderr({"[mewsconn] Processing 100 reservation updates"}));
  EXPECT_TRUE(eventually([&] { return !mews_.Requests("reservations/getAll/2023-06-06").empty(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(mews_.Requests("reservations/getAll/2023-06-06").size(), 1u);
}

TEST_F(ConvergeTest, RefusedWebhooksAreLoggedOnceAMinute) {
  startVelmaro();
  for (int i = 0; i < 20; ++i) {
    auto reply = client_.Post(url("/webhook/mews?Token=wrong"), "application/json", "{}");
    ASSERT_TRUE(reply && reply->status == 401);
  }
  const std::string err = proc_->Stderr();
  const auto first = err.find("[mewsconn] Webhook refused");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(first, err.rfind("[mewsconn] Webhook refused"));
}

// A group arrives under Mews's rate limit; velmaro is killed halfway and
// restarted: after one reconciliation every guest is greeted, none more than
// once more.
TEST_F(ConvergeTest, GroupArrivalUnderTheRateLimitSurvivesAKill) {
  constexpr int kGuests = 300;
  startVelmaro();
  mews_.SetRateLimit(200, 30s);
  std::vector<std::string> stays;
  for (int i = 0; i < kGuests; ++i) {
    stays.push_back(stay(mews_.AddRoom(std::to_string(1000 + i)), guest("Group", std::to_string(i), "en"), false));
  }
  const auto start = std::chrono::steady_clock::now();
  for (const auto& id : stays) ASSERT_TRUE(mews_.CheckIn(id).has_value());
  auto greetedAll = [&] {
    auto rooms = tvState();
    int n = 0;
    for (int i = 0; i < kGuests; ++i) n += !rooms[std::to_string(1000 + i)].empty();
    return n;
  };
  ASSERT_TRUE(eventually([&] { return greetedAll() == kGuests; }, 120s)) << greetedAll() << " greeted";
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  std::fprintf(stderr, "%d guests greeted %lld s after the first webhook\n", kGuests,
               static_cast<long long>(took.count()));
  for (int i = 0; i < kGuests; ++i) EXPECT_EQ(greetings(std::to_string(1000 + i)), 1) << i;

  // A second group; killed after a third of it is greeted.
  cmnd_.ClearDocuments();
  std::vector<std::string> second;
  for (int i = 0; i < kGuests; ++i) {
    second.push_back(stay(mews_.AddRoom(std::to_string(2000 + i)), guest("Second", std::to_string(i), "en"), false));
  }
  for (const auto& id : second) ASSERT_TRUE(mews_.CheckIn(id).has_value());
  ASSERT_TRUE(eventually([&] { return cmnd_.Documents().size() >= 2 * kGuests / 3; }, 120s));
  ::kill(proc_->Pid(), SIGKILL);
  proc_->Stop();
  restartVelmaro();
  EXPECT_EQ(roomStatus().status, 200);
  for (int i = 0; i < kGuests; ++i) {
    const std::string room = std::to_string(2000 + i);
    EXPECT_TRUE(tvGreets(room, "Second")) << room;
    EXPECT_LE(greetings(room), 2) << room;
  }
}

}  // namespace
}  // namespace velmaro
