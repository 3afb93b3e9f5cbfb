#pragma once

// In-process fixture for the connector: real Services over a synced state in
// a temp dir, the Mews client pointed at `mewsURL` (a simulator, or a closed
// loopback port), and a fake check-in admin on loopback that records every
// forward it receives.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/json.h"
#include "config/config.h"
#include "mews_sim.h"
#include "mewsconn/checkin_admin_client.h"
#include "mewsconn/guest.h"
#include "mewsconn/reconciliation.h"
#include "mewsconn/room_status.h"
#include "mewsconn/services.h"
#include "mewsconn/webhook.h"
#include "mewsconn/webhook_run.h"
#include "support/temp_dir.h"

namespace velmaro::mewsconn::testing {

using common::Json;

// The check-in admin's stay webhooks as the connector sees them: records
// "checkin <room>" / "checkout <room>" and the body of every forward, and
// answers `status` (200 unless set).
class FakeCheckinAdmin {
 public:
  struct Forward {
    std::string kind;  // "checkin" or "checkout"
    Json body;
    std::string key;  // the X-API-Key sent
  };

  FakeCheckinAdmin() : server_([this](const common::Request& r) { return handle(r); }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1:0").has_value());
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~FakeCheckinAdmin() {
    server_.Stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  void SetStatus(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  std::vector<Forward> Forwards() const {
    std::lock_guard lock(mu_);
    return forwards_;
  }
  // "checkin <mews_room>" / "checkout <mews_room>", oldest first.
  std::vector<std::string> Summary() const {
    std::vector<std::string> out;
    for (const auto& f : Forwards()) out.push_back(f.kind + " " + common::GetString(f.body, "mews_room"));
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    forwards_.clear();
  }

 private:
  common::Response handle(const common::Request& r) {
    std::lock_guard lock(mu_);
    const std::string kind = r.path == "/webhook/checkin"    ? "checkin"
                             : r.path == "/webhook/checkout" ? "checkout"
                                                             : r.path;
    forwards_.push_back({kind, common::ParseJSON(r.body).value_or(Json()), r.Header("X-API-Key").value_or("")});
    return common::Response::JSON(status_, Json{{"success", status_ == 200}});
  }

  mutable std::mutex mu_;
  int status_ = 200;
  std::vector<Forward> forwards_;
  common::HttpServer server_;
  std::thread thread_;
};

inline config::Config TestConfig(const std::string& dataDir, const std::string& mewsURL,
                                 const std::string& checkinAdminURL) {
  config::Config cfg;
  cfg.DataDir = dataDir;
  cfg.Mewsconn.Listen = "127.0.0.1:0";
  cfg.Mewsconn.MewsPlatformAddress = mewsURL;
  cfg.Mewsconn.MewsClientToken = "sim-client-token";  // the simulator's defaults
  cfg.Mewsconn.MewsAccessToken = "sim-access-token";
  cfg.Mewsconn.APIKey = "conn-key";
  cfg.Mewsconn.MewsWebhookSecret = "hook-secret";
  cfg.Mewsconn.ReconcileIntervalSeconds = 0;
  cfg.MewsconnCheckinAdminURL = checkinAdminURL;
  cfg.MewsconnCheckinAdminAPIKey = "admin-key";
  return cfg;
}

// Services as Start builds them, without asking Mews for the hotel name.
inline std::unique_ptr<Services> TestServices(const config::Config& cfg, const std::string& caFile = "") {
  auto s = std::make_unique<Services>();
  s->cfg = cfg;
  s->cfg.Mewsconn.MewsCAFile = caFile;
  s->mews = std::make_unique<MewsClient>(s->cfg);
  s->state = std::make_unique<SyncedState>(cfg.SyncedStateFile());
  s->state->loadFromDisk();
  s->forwards = std::make_unique<common::HttpClient>(ForwardClientOptions());
  s->webhookQueue = std::make_unique<WebhookQueue>(
      [raw = s.get()](const std::vector<std::string>& ids) { processWebhookReservations(*raw, ids); });
  return s;
}

// The connector against a Mews simulator over verified TLS and a fake
// check-in admin; Mews data is scripted through `mews`.
class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = mews.Start();
    ASSERT_TRUE(started.has_value()) << started.error().message;
    services = TestServices(TestConfig(dir.Path() + "/data", mews.PlatformAddress(), admin.URL()),
                            sim::MewsSimulator::TestCAFile());
  }

  // A room with a checked-in guest: returns the reservation Id.
  std::string checkedIn(const std::string& roomId, const std::string& customerId, int daysSinceUpdate = 0) {
    const auto now = common::Now();
    sim::MewsSimulator::Reservation r;
    r.state = "Started";
    r.accountId = customerId;
    r.assignedResourceId = roomId;
    r.scheduledStartUtc = common::UTCStamp(now - std::chrono::hours(24 * (daysSinceUpdate + 1)));
    r.scheduledEndUtc = common::UTCStamp(now + std::chrono::hours(24 * 3));
    if (daysSinceUpdate > 0) r.updatedUtc = common::UTCStamp(now - std::chrono::hours(24 * daysSinceUpdate));
    return mews.AddReservation(r);
  }
  std::string customer(const std::string& first, const std::string& last, const std::string& language = "en-GB") {
    return mews.AddCustomer({.id = "",
                             .firstName = first,
                             .lastName = last,
                             .languageCode = language,
                             .sex = "Female",
                             .birthDate = "1980-02-29"});
  }

  // What the check-in admin received since the last call.
  std::vector<std::string> forwarded() {
    auto out = admin.Summary();
    admin.Clear();
    return out;
  }
  // One reconciliation; its forwards.
  std::vector<std::string> reconcile() {
    auto outcome = Reconcile(*services);
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().message);
    return forwarded();
  }
  std::size_t synced() {
    common::Locked lock(*services->state);
    return services->state->Len();
  }

  testsupport::TempDir dir;
  sim::MewsSimulator mews;
  FakeCheckinAdmin admin;
  std::unique_ptr<Services> services;
};

}  // namespace velmaro::mewsconn::testing
