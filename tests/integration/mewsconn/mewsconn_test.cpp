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

#include "cmnd_sim.h"
#include "common/clock.h"
#include "common/http_client.h"
#include "common/json.h"
#include "mews_sim.h"
#include "process_harness.h"

#include <gtest/gtest.h>

namespace velmaro {
namespace {

using namespace std::chrono_literals;
using common::Json;
using sim::CMNDSimulator;
using sim::MewsSimulator;

constexpr const char* kAdminKey = "admin-key";
constexpr const char* kConnectorKey = "connector-key";
constexpr const char* kSecret = "webhook-secret";

class MewsconnProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cmnd_.Start().has_value());
    ASSERT_TRUE(mews_.Start().has_value());
  }

  void TearDown() override {
    if (HasFailure() && proc_) std::fprintf(stderr, "velmaro stderr:\n%s\n", proc_->Stderr().c_str());
  }

  // Starts velmaro; `interval` is the background reconciliation period.
  void startVelmaro(int interval = 0) {
    cfg_ = harness::LoopbackConfig(dir_.Path() + "/data");
    harness::UseCMND(cfg_, cmnd_.Port(), CMNDSimulator::TestCAFile(), "admin", "secret");
    cfg_["checkin_admin"]["api_key"] = kAdminKey;
    // Mews room "101" is TV room "101".
    cfg_["checkin_admin"]["fail_on_missing_mapping"] = false;
    cfg_["checkin_admin"]["auto_create_mapping"] = true;
    harness::UseMews(cfg_, {.platformAddress = mews_.PlatformAddress(),
                            .caFile = MewsSimulator::TestCAFile(),
                            .clientToken = mews_.GetOptions().clientToken,
                            .accessToken = mews_.GetOptions().accessToken,
                            .webhookSecret = kSecret,
                            .apiKey = kConnectorKey});
    cfg_["mewsconn"]["reconcile_interval_seconds"] = interval;
    port_ = harness::ListenPort(cfg_, "mewsconn");
    mews_.SetWebhookTarget(url("/webhook/mews"), kSecret);

    proc_ = harness::VelmaroProcess::Start(cfg_);
    ASSERT_TRUE(proc_->WaitForStdout({"[mewsconn] Starting on 127.0.0.1:" + std::to_string(port_)})) << proc_->Stderr();
    for (const char* section : {"cmnd_soap", "checkin_admin", "mewsconn"}) {
      ASSERT_TRUE(harness::WaitForPort(harness::ListenPort(cfg_, section)));
    }
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::string guest(const std::string& first, const std::string& last, const std::string& language) {
    return mews_.AddCustomer({.id = "",
                              .firstName = first,
                              .lastName = last,
                              .languageCode = language,
                              .sex = "Male",
                              .birthDate = std::nullopt});
  }
  // A reservation in `room`; checked in already when `started`.
  std::string stay(const std::string& room, const std::string& customer, bool started, int daysUntouched = 0) {
    const auto now = common::Now();
    MewsSimulator::Reservation r;
    r.state = started ? "Started" : "Confirmed";
    r.accountId = customer;
    r.assignedResourceId = room;
    r.scheduledStartUtc = common::UTCStamp(now - std::chrono::hours(24 * (daysUntouched + 1)));
    r.scheduledEndUtc = common::UTCStamp(now + 72h);
    if (daysUntouched > 0) r.updatedUtc = common::UTCStamp(now - std::chrono::hours(24 * daysUntouched));
    return mews_.AddReservation(r);
  }

  // "<message> <room>" of every document CMND received since the last call.
  std::vector<std::string> tv() {
    std::vector<std::string> out;
    for (const auto& d : cmnd_.Documents()) out.push_back(d.message + " " + d.room);
    cmnd_.ClearDocuments();
    return out;
  }
  // Waits until CMND has received `count` documents in all.
  bool tvReceived(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (cmnd_.Documents().size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  common::HttpReply roomStatus(const std::string& key = kConnectorKey) {
    auto reply = client_.Get(url("/api/rooms/status"), {{"X-API-Key", key}});
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(common::HttpReply{});
  }

  harness::TempDir dir_;
  CMNDSimulator cmnd_;
  MewsSimulator mews_;
  Json cfg_;
  int port_ = 0;
  std::unique_ptr<harness::VelmaroProcess> proc_;
  common::HttpClient client_{common::ClientOptions{.timeout = 60s, .caFile = ""}};
};

const std::vector<std::string> kCheckIn = {"HTNG_HotelCheckOutNotifRQ 101", "HTNG_HotelCheckInNotifRQ 101"};

TEST_F(MewsconnProcessTest, WebhookCheckInAndCheckOutReachTheTVOnce) {
  startVelmaro();
  const std::string id = stay(mews_.AddRoom("101"), guest("Anna", "Berg", "de-DE"), false);

  auto hook = mews_.CheckIn(id);
  ASSERT_TRUE(hook.has_value());
  EXPECT_EQ(hook->status, 200);
  ASSERT_TRUE(tvReceived(2));
  const std::string doc = cmnd_.Documents().back().body;
  EXPECT_NE(doc.find("Anna"), std::string::npos) << doc;
  EXPECT_NE(doc.find("Berg"), std::string::npos);
  EXPECT_NE(doc.find("Language=\"de"), std::string::npos);
  EXPECT_EQ(tv(), kCheckIn);

  // The reconciliation knows what the webhook forwarded.
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_TRUE(tv().empty());

  ASSERT_TRUE(mews_.CheckOut(id).has_value());
  ASSERT_TRUE(tvReceived(1));
  EXPECT_EQ(tv(), std::vector<std::string>{"HTNG_HotelCheckOutNotifRQ 101"});
  EXPECT_EQ(roomStatus().status, 200);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(tv().empty());
  EXPECT_EQ(proc_->Stderr().find(mews_.GetOptions().accessToken), std::string::npos) << "tokens are never logged";
}

TEST_F(MewsconnProcessTest, ReconciliationForwardsALanguageChangeOnce) {
  startVelmaro();
  const std::string anna = guest("Anna", "Berg", "de-DE");
  stay(mews_.AddRoom("101"), anna, true);
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_EQ(tv(), kCheckIn);

  ASSERT_TRUE(mews_.SetLanguage(anna, "fr-FR").has_value());
  EXPECT_EQ(roomStatus().status, 200);
  auto docs = cmnd_.Documents();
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
    stay(mews_.AddRoom(std::to_string(1000 + i)), guest("Guest", std::to_string(i), "en-GB"), true, i % 4 == 0 ? 8 : 0);
  }
  ASSERT_EQ(roomStatus().status, 200);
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
  startVelmaro(1);
  const std::string id = stay(mews_.AddRoom("101"), guest("Anna", "Berg", "de-DE"), false);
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
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto reply = tc.send();
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, tc.status);
    EXPECT_EQ(reply->body, tc.body);
  }
  EXPECT_TRUE(mews_.Requests("resources/getAll").empty()) << "refused requests never reach Mews";
}

}  // namespace
}  // namespace velmaro
