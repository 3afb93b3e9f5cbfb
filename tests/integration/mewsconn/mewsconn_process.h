#pragma once

// The real velmaro process between the Mews simulator (over verified TLS,
// posting webhooks to the connector) and the CMND simulator.
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmnd_sim.h"
#include "common/clock.h"
#include "common/http_client.h"
#include "common/json.h"
#include "mews_sim.h"
#include "process_harness.h"

#include <gtest/gtest.h>

namespace velmaro::testing {

using namespace std::chrono_literals;
using common::Json;
using sim::CMNDSimulator;
using sim::MewsSimulator;

constexpr const char* kAdminKey = "admin-key";
constexpr const char* kConnectorKey = "connector-key";
constexpr const char* kSecret = "webhook-secret";

class MewsconnProcessTest : public ::testing::Test {
 protected:
  MewsconnProcessTest() = default;
  // Simulators holding other credentials; startVelmaro's `edit` gives the
  // configuration the matching ones.
  MewsconnProcessTest(CMNDSimulator::Options cmnd, MewsSimulator::Options mews)
      : cmnd_(std::move(cmnd)), mews_(std::move(mews)) {}

  void SetUp() override {
    ASSERT_TRUE(cmnd_.Start().has_value());
    ASSERT_TRUE(mews_.Start().has_value());
  }

  void TearDown() override {
    if (HasFailure() && proc_) std::fprintf(stderr, "velmaro stderr:\n%s\n", proc_->Stderr().c_str());
  }

  // Starts velmaro; `interval` is the background reconciliation period.
  // `edit` changes the configuration first.
  void startVelmaro(int interval = 0, const std::function<void(Json&)>& edit = {}) {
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
    if (edit) edit(cfg_);
    mews_.SetWebhookTarget(url("/webhook/mews"), common::GetString(cfg_["mewsconn"], "mews_webhook_secret"));
    restartVelmaro();
  }

  // Starts (again) with the configuration of the last startVelmaro.
  void restartVelmaro() {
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
  // Lets queued webhook work and re-sends run out: nothing new reaches CMND
  // for `quiet`.
  void settle(std::chrono::milliseconds quiet = 800ms) {
    std::size_t seen = cmnd_.Documents().size();
    for (;;) {
      std::this_thread::sleep_for(quiet);
      const std::size_t now = cmnd_.Documents().size();
      if (now == seen) return;
      seen = now;
    }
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

  // Room -> the guest its TV greets now ("" when cleared), from every
  // document CMND has received (tests that look at it do not clear them).
  std::map<std::string, std::string> tvState() const {
    std::map<std::string, std::string> rooms;
    for (const auto& d : cmnd_.Documents()) {
      if (d.message == "HTNG_HotelCheckInNotifRQ") rooms[d.room] = d.body;
      if (d.message == "HTNG_HotelCheckOutNotifRQ") rooms[d.room] = "";
    }
    return rooms;
  }
  // True when the TV of `room` greets a guest whose document names `name`.
  bool tvGreets(const std::string& room, const std::string& name) const {
    auto rooms = tvState();
    auto it = rooms.find(room);
    return it != rooms.end() && it->second.find(name) != std::string::npos;
  }
  bool tvCleared(const std::string& room) const {
    auto rooms = tvState();
    auto it = rooms.find(room);
    return it == rooms.end() || it->second.empty();
  }
  // "<message> <room>" of the documents CMND received after the first `mark`.
  std::vector<std::string> since(std::size_t mark) const {
    std::vector<std::string> out;
    auto docs = cmnd_.Documents();
    for (std::size_t i = mark; i < docs.size(); ++i) out.push_back(docs[i].message + " " + docs[i].room);
    return out;
  }
  std::size_t mark() const { return cmnd_.Documents().size(); }
  // Check-in documents CMND received for `room` in all.
  int greetings(const std::string& room) const {
    int n = 0;
    for (const auto& d : cmnd_.Documents()) n += d.message == "HTNG_HotelCheckInNotifRQ" && d.room == room;
    return n;
  }
  // Polls `done` until it holds or `timeout` passes.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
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

}  // namespace velmaro::testing
