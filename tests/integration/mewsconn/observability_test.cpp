// What monitoring sees of the real process: after a whole road run (a Mews
// check-in through the connector, the check-in admin and the gateway to
// CMND, then a reconciliation) each service's /metrics is a scrape that a
// strict reader of the text format takes, holds every family, and names no
// guest and no key; /ready tells "up" from "working".
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "mewsconn_process.h"
#include "support/prometheus_text.h"

namespace velmaro::testing {
namespace {

namespace prom = testsupport::prometheus;

class ObservabilityTest : public MewsconnProcessTest {
 protected:
  common::HttpReply get(const char* section, const std::string& path) {
    const std::string address = "http://127.0.0.1:" + std::to_string(harness::ListenPort(cfg_, section)) + path;
    auto reply = client_.Get(address);
    EXPECT_TRUE(reply.has_value()) << address;
    return reply.value_or(common::HttpReply{});
  }
};

TEST_F(ObservabilityTest, EveryServiceShowsItsFamiliesAndNoGuestOrKey) {
  startVelmaro();
  const std::string id = stay(mews_.AddRoom("101"), guest("Zelda", "Quartermaine", "de"), false);
  ASSERT_TRUE(mews_.CheckIn(id).has_value());
  ASSERT_TRUE(eventually([&] { return tvGreets("101", "Quartermaine"); }));
  ASSERT_EQ(roomStatus().status, 200);

  // Families every service has, then each service's own.
  const std::vector<std::string> everywhere = {"velmaro_build_info", "velmaro_ready", "velmaro_http_requests_total"};
  // Once per process, on the gateway.
  const std::vector<std::string> processFigures = {"process_resident_memory_bytes",
                                                   "process_virtual_memory_bytes",
                                                   "process_cpu_seconds_total",
                                                   "process_open_fds",
                                                   "process_max_fds",
                                                   "process_start_time_seconds",
                                                   "velmaro_process_threads"};
  const std::map<std::string, std::vector<std::string>> own = {
      {"cmnd_soap", {"velmaro_cmnd_requests_total", "velmaro_cmnd_request_duration_seconds"}},
      {"checkin_admin", {"velmaro_checkin_activity_events"}},
      {"mewsconn",
       {"velmaro_mews_requests_total", "velmaro_mews_request_duration_seconds", "velmaro_mewsconn_forwards_total",
        "velmaro_mewsconn_reconciliations_total", "velmaro_mewsconn_reconciliation_duration_seconds",
        "velmaro_mewsconn_last_reconciliation_success_timestamp_seconds", "velmaro_mewsconn_stays_tracked",
        "velmaro_mewsconn_webhook_queue_depth"}},
  };
  const std::vector<std::string> secrets = {"Zelda",
                                            "Quartermaine",
                                            kAdminKey,
                                            kConnectorKey,
                                            kSecret,
                                            "secret",
                                            mews_.GetOptions().clientToken,
                                            mews_.GetOptions().accessToken};
  std::map<std::string, prom::Scrape> scrapes;
  for (const auto& [section, families] : own) {
    SCOPED_TRACE(section);
    const auto reply = get(section.c_str(), "/metrics");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
    auto scrape = prom::Parse(reply.body);
    ASSERT_TRUE(scrape.has_value()) << scrape.error() << "\n" << reply.body;
    for (const auto& name : everywhere) EXPECT_NE(scrape->Find(name), nullptr) << name;
    for (const auto& name : processFigures) EXPECT_EQ(scrape->Find(name) != nullptr, section == "cmnd_soap") << name;
    for (const auto& name : families) EXPECT_NE(scrape->Find(name), nullptr) << name;
    for (const auto& secret : secrets) EXPECT_EQ(reply.body.find(secret), std::string::npos) << secret;
    scrapes[section] = std::move(*scrape);
  }

  // The run is counted where it happened.
  EXPECT_GE(
      scrapes["cmnd_soap"].Value("velmaro_cmnd_requests_total", {{"action", "checkin"}, {"outcome", "ok"}}).value_or(0),
      1);
  EXPECT_GE(scrapes["mewsconn"]
                .Value("velmaro_mewsconn_forwards_total", {{"kind", "checkin"}, {"outcome", "delivered"}})
                .value_or(0),
            1);
  EXPECT_GE(scrapes["mewsconn"].Value("velmaro_mewsconn_reconciliations_total", {{"outcome", "ok"}}).value_or(0), 1);
  EXPECT_GT(scrapes["mewsconn"].Value("velmaro_mewsconn_last_reconciliation_success_timestamp_seconds").value_or(0),
            1.7e9);
  EXPECT_EQ(scrapes["mewsconn"].Value("velmaro_mewsconn_stays_tracked").value_or(0), 1);
  EXPECT_GE(scrapes["checkin_admin"].Value("velmaro_checkin_activity_events", {{"status", "success"}}).value_or(0), 1);
  EXPECT_GE(scrapes["mewsconn"]
                .Value("velmaro_http_requests_total", {{"route", "/webhook/mews"}, {"status", "200"}})
                .value_or(0),
            1);
  EXPECT_GT(scrapes["cmnd_soap"].Value("process_resident_memory_bytes").value_or(0), 0);
}

TEST_F(ObservabilityTest, ReadyTellsWorkingFromUp) {
  // CMND turns the login down: the gateway is up but cannot do its job.
  startVelmaro(0, [](Json& cfg) { cfg["cmnd_soap"]["cmnd_password"] = "not-the-password"; });
  for (const char* section : {"checkin_admin", "mewsconn"}) {
    EXPECT_EQ(get(section, "/ready").status, 200) << section;
  }
  auto gateway = get("cmnd_soap", "/ready");
  EXPECT_EQ(gateway.status, 503);
  EXPECT_NE(gateway.body.find("CMND login failed"), std::string::npos) << gateway.body;
  EXPECT_EQ(gateway.body.find("not-the-password"), std::string::npos) << gateway.body;

  // Mews stops answering: the connector's next read fails, and so does /ready
  // until a read works again.
  mews_.AddFault({.fault = MewsSimulator::Fault::Status500});
  EXPECT_EQ(roomStatus().status, 500);
  auto connector = get("mewsconn", "/ready");
  EXPECT_EQ(connector.status, 503);
  EXPECT_NE(connector.body.find("the last Mews request failed"), std::string::npos) << connector.body;
  mews_.ClearFaults();
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_EQ(get("mewsconn", "/ready").status, 200);

  // velmaro_ready follows what /ready answered last, on every service.
  for (const auto& [section, service, ready] : std::vector<std::tuple<const char*, const char*, double>>{
           {"cmnd_soap", "cmnd-soap", 0}, {"checkin_admin", "checkin-admin", 1}, {"mewsconn", "mewsconn", 1}}) {
    auto scrape = prom::Parse(get(section, "/metrics").body);
    ASSERT_TRUE(scrape.has_value()) << section;
    EXPECT_EQ(scrape->Value("velmaro_ready", {{"service", service}}), ready) << section;
  }
}

// The alert rules' tests feed promtool series; each of them (but up, which
// Prometheus makes, and the relay's, shown by its own process) is a series
// this process shows, with the same label names.
TEST_F(ObservabilityTest, AlertTestSeriesAreWhatTheProcessShows) {
  startVelmaro(1);
  const std::string id = stay(mews_.AddRoom("101"), guest("Zelda", "Quartermaine", "de"), false);
  ASSERT_TRUE(mews_.CheckIn(id).has_value());
  ASSERT_TRUE(eventually([&] { return tvGreets("101", "Quartermaine"); }));
  std::vector<prom::Scrape> scrapes;
  for (const char* section : {"cmnd_soap", "checkin_admin", "mewsconn"}) {
    auto scrape = prom::Parse(get(section, "/metrics").body);
    ASSERT_TRUE(scrape.has_value()) << section << ": " << scrape.error();
    scrapes.push_back(std::move(*scrape));
  }
  auto find = [&](const std::string& name) -> const prom::Family* {
    for (const auto& scrape : scrapes) {
      if (const auto* family = scrape.Find(name)) return family;
    }
    return nullptr;
  };

  std::ifstream file(std::string(VELMARO_SOURCE_DIR) + "/tests/ops/velmaro-alerts.test.yml");
  ASSERT_TRUE(file) << "tests/ops/velmaro-alerts.test.yml";
  const std::regex seriesLine(R"(series: '([a-z_]+)\{(.*)\}')");
  const std::regex label(R"(([a-z_]+)=")");
  int checked = 0;
  for (std::string line; std::getline(file, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, seriesLine)) continue;
    const std::string name = m[1];
    if (name == "up" || name.starts_with("velmaro_relay_")) continue;
    SCOPED_TRACE(line);
    const auto* family = find(name);
    ASSERT_NE(family, nullptr) << name << " is not on any /metrics";
    ASSERT_FALSE(family->samples.empty());
    std::set<std::string> want;
    const std::string labels = m[2];
    for (auto it = std::sregex_iterator(labels.begin(), labels.end(), label); it != std::sregex_iterator(); ++it) {
      if ((*it)[1] != "job" && (*it)[1] != "instance") want.insert((*it)[1]);
    }
    std::set<std::string> shown;
    for (const auto& [key, value] : family->samples.front().labels) shown.insert(key);
    EXPECT_EQ(shown, want) << name;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// A fresh install (no CMND password, no Mews tokens) calls nobody: no Mews
// request at start or for the board, no CAS login for /ready; both say what
// to set, as do the start lines.
TEST_F(ObservabilityTest, NothingIsCalledBeforeItIsConfigured) {
  startVelmaro(1, [](Json& cfg) {
    cfg["cmnd_soap"]["cmnd_password"] = "";
    cfg["mewsconn"]["mews_client_token"] = "";
    cfg["mewsconn"]["mews_access_token"] = "";
  });
  const int loginsBefore = cmnd_.TGTRequests();
  for (const auto& [section, reason] : std::vector<std::pair<const char*, const char*>>{
           {"cmnd_soap", "not configured: set cmnd_soap.cmnd_password"},
           {"mewsconn", "not configured: set mewsconn.mews_client_token and mewsconn.mews_access_token"}}) {
    auto ready = get(section, "/ready");
    EXPECT_EQ(ready.status, 503) << section;
    EXPECT_NE(ready.body.find(reason), std::string::npos) << ready.body;
  }
  EXPECT_EQ(get("checkin_admin", "/ready").status, 200);
  roomStatus();
  // Past a reconciliation period: still nothing went to Mews.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(mews_.Requests().empty());
  EXPECT_EQ(cmnd_.TGTRequests(), loginsBefore);
  EXPECT_TRUE(proc_->WaitForStderr({"[cmnd-soap] Not configured: cmnd_soap.cmnd_password is empty",
                                    "[mewsconn] Not configured: no Mews request is made until"}))
      << proc_->Stderr();
}

}  // namespace
}  // namespace velmaro::testing
