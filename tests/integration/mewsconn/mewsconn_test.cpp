// The whole road in the real velmaro process: the Mews simulator posts
// webhooks to the connector, which reads Mews over verified TLS and forwards
// through the check-in admin and the gateway to the simulated CMND. Also the
// reconciliation (on request and in the background) and the guard replies.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.h"
#include "common/json.h"
#include "mews_sim.h"
#include "mewsconn_process.h"

#include <gtest/gtest.h>

namespace velmaro {
namespace {

using namespace std::chrono_literals;
using common::Json;
using sim::MewsSimulator;
using testing::kCheckIn;
using testing::kSecret;
using testing::MewsconnProcessTest;

// Follows one stay through its webhooks, with a reconciliation after each step to show it adds
// nothing. Room 101 matters because kCheckIn spells out that room number.
TEST_F(MewsconnProcessTest, WebhookCheckInAndCheckOutReachTheTVOnce) {
  startVelmaro();
  const std::string id = stay(mews_.AddRoom("101"), guest("Anna", "Berg", "de-DE"), false);

  auto hook = mews_.CheckIn(id);
  ASSERT_TRUE(hook.has_value());
  EXPECT_EQ(hook->status, 200);
  // The webhook's 200 does not show that CMND has the documents yet, so the test polls. A greeting
  // is two documents, a check-out that clears the room and then the check-in.
  ASSERT_TRUE(tvReceived(2));
  // Read before tv(), which empties the simulator's list. The check-in comes second in the pair,
  // so back() is the document carrying the guest's name and language.
  const std::string doc = cmnd_.Documents().back().body;
  EXPECT_NE(doc.find("Anna"), std::string::npos) << doc;
  EXPECT_NE(doc.find("Berg"), std::string::npos);
  EXPECT_NE(doc.find("Language=\"de"), std::string::npos);
  EXPECT_EQ(tv(), kCheckIn);

  // The reconciliation knows what the webhook forwarded.
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_TRUE(tv().empty());

  ASSERT_TRUE(mews_.CheckOut(id).has_value());
  // One document is enough here because tv() cleared the earlier pair, so the count starts again
  // from zero.
  ASSERT_TRUE(tvReceived(1));
  EXPECT_EQ(tv(), std::vector<std::string>{"HTNG_HotelCheckOutNotifRQ 101"});
  EXPECT_EQ(roomStatus().status, 200);
  // Leaves time for a late duplicate to arrive; checking at once could pass too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(tv().empty());
  EXPECT_EQ(proc_->Stderr().find(mews_.GetOptions().accessToken), std::string::npos) << "tokens are never logged";
}

// The stay is added already started and CheckIn is not called, so the greeting comes from the
// reconciliation that roomStatus() runs. No wait follows that call: its documents must have
// reached CMND before the reply.
TEST_F(MewsconnProcessTest, ReconciliationForwardsALanguageChangeOnce) {
  startVelmaro();
  const std::string anna = guest("Anna", "Berg", "de-DE");
  stay(mews_.AddRoom("101"), anna, true);
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_EQ(tv(), kCheckIn);

  ASSERT_TRUE(mews_.SetLanguage(anna, "fr-FR").has_value());
  EXPECT_EQ(roomStatus().status, 200);
  auto docs = cmnd_.Documents();
  // A changed language goes out as the same check-out and check-in pair as a first greeting.
  EXPECT_EQ(tv(), kCheckIn);
  ASSERT_FALSE(docs.empty());
  EXPECT_NE(docs.back().body.find("Language=\"fr"), std::string::npos) << docs.back().body;

  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_TRUE(tv().empty());
}

TEST_F(MewsconnProcessTest, ManyGuestsAndLongStaysAreNotCheckedOut) {
  startVelmaro();
  constexpr int kGuests = 120;
  for (int i = 0; i < kGuests; ++i) {
    // Every fourth stay, 30 of the 120, was last updated 8 days ago and began 9 days ago; the
    // others began a day ago and leave updatedUtc unset. A listing that missed old, untouched
    // stays would show up below as check-outs.
    stay(mews_.AddRoom(std::to_string(1000 + i)), guest("Guest", std::to_string(i), "en-GB"), true, i % 4 == 0 ? 8 : 0);
  }
  ASSERT_EQ(roomStatus().status, 200);
  // Two documents for each guest, 240 in all.
  EXPECT_EQ(tv().size(), 2u * kGuests);

  auto reply = roomStatus();
  ASSERT_EQ(reply.status, 200);
  auto body = common::ParseJSON(reply.body).value_or(Json());
  EXPECT_EQ(body["occupied"], kGuests);
  EXPECT_EQ(body["synced_count"], kGuests);
  EXPECT_TRUE(tv().empty()) << "nobody checked out, nobody greeted again";
}

TEST_F(MewsconnProcessTest, UnreadableCustomersRenameNobody) {
  startVelmaro();
  const std::string anna = guest("Anna", "Berg", "de-DE");
  stay(mews_.AddRoom("101"), anna, true);
  ASSERT_EQ(roomStatus().status, 200);
  EXPECT_EQ(tv(), kCheckIn);

  ASSERT_TRUE(mews_.SetName(anna, "Anna", "Lind").has_value());
  // Set after the rename, so the run meets a changed guest it cannot read. It must send nothing
  // rather than a placeholder name, and the new name goes out once ClearFaults lets the read
  // succeed.
  mews_.AddFault({.fault = MewsSimulator::Fault::Status500, .operation = "customers/getAll"});
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_TRUE(tv().empty());

  mews_.ClearFaults();
  EXPECT_EQ(roomStatus().status, 200);
  auto docs = cmnd_.Documents();
  EXPECT_EQ(tv(), kCheckIn);
  ASSERT_FALSE(docs.empty());
  EXPECT_NE(docs.back().body.find("Lind"), std::string::npos);
  EXPECT_EQ(docs.back().body.find("Unknown"), std::string::npos);
}

TEST_F(MewsconnProcessTest, DroppedWebhookIsCaughtByTheBackgroundReconciliation) {
  // Reconciles every second, so this test never calls roomStatus().
  startVelmaro(1);
  const std::string id = stay(mews_.AddRoom("101"), guest("Anna", "Berg", "de-DE"), false);
  // Must come before CheckIn, or its webhook would deliver the news itself.
  mews_.AddFault({.fault = MewsSimulator::Fault::DropWebhooks});
  auto hook = mews_.CheckIn(id);
  ASSERT_TRUE(hook.has_value());
  EXPECT_TRUE(hook->dropped);

  ASSERT_TRUE(tvReceived(2));
  EXPECT_EQ(tv(), kCheckIn);
  EXPECT_TRUE(proc_->WaitForStderr({"[mewsconn] Background reconciliation: 1 check-ins"}));
  // Later runs find nothing to do, and say nothing.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(tv().empty());
  const std::string err = proc_->Stderr();
  // The first and last match are the same position only if the line was logged once. The wait
  // above has already shown it is there, so two npos results cannot pass for a match.
  EXPECT_EQ(err.find("Background reconciliation:"), err.rfind("Background reconciliation:"));
}

TEST_F(MewsconnProcessTest, GuardCORSAndWebhookTokenReplies) {
  startVelmaro();
  struct Case {
    const char* name;
    std::function<common::HttpResult()> send;
    long status;
    std::string body;
  };
  // The lambdas capture this by reference and run in the loop below, while it is still in scope.
  common::HttpClient& c = client_;
  const std::vector<Case> cases = {
      {"no key", [&] { return c.Get(url("/api/rooms/status")); }, 401, "{\"error\":\"Invalid or missing API key\"}\n"},
      {"wrong key",
       [&] {
         return c.Get(url("/api/rooms/status"), {{"X-API-Key", "nope"}});
       },
       401, "{\"error\":\"Invalid or missing API key\"}\n"},
      {"webhook without token", [&] { return c.Post(url("/webhook/mews"), "application/json", "{}"); }, 401,
       "{\"error\":\"invalid webhook token\"}\n"},
      {"webhook with token", [&] { return c.Post(url("/webhook/mews?Token=") + kSecret, "application/json", "{}"); },
       200, "{\"status\":\"ok\"}\n"},
      {"hotel name", [&] { return c.Get(url("/internal/hotel-name")); }, 200,
       "{\"hotel_name\":\"" + mews_.GetOptions().hotelName + "\"}\n"},
  };
  // Bodies are compared whole, including the closing newline, so a change in the JSON's spacing
  // fails too.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto reply = tc.send();
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, tc.status);
    EXPECT_EQ(reply->body, tc.body);
  }
  // Also covers the accepted webhook, whose empty object names no reservation to look up.
  EXPECT_TRUE(mews_.Requests("resources/getAll").empty()) << "refused requests never reach Mews";
}

}  // namespace
}  // namespace velmaro
