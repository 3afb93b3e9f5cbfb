// What the check-in admin adds to a stay: one "/webhook/checkin" through
// check-in admin -> gateway -> simulated CMND (TLS), against the same two
// gateway exchanges (checkout + checkin) sent straight to the gateway, in the
// same run and interleaved so both see the same machine. The webhook is
// measured on a fresh activity log and on a full one (1000 events, the cap),
// since every event rewrites the whole log file.
//
//   bench_checkin_webhook [rounds] [--table] [-- COMMAND...]   (default 100, at most 1000)
//
// --table adds a row of bench/run's summary table for each log.
//
// With a command (e.g. `-- wine build-windows/velmaro.exe`) the check-in
// admin and the gateway are that program instead of this process's own; the
// single activity-log write is then not measured.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include "checkinadmin/server.h"
#include "cmnd_sim.h"
#include "cmndsoap/server.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/json.h"
#include "program.h"
#include "served.h"
#include "table.h"

namespace ca = velmaro::checkinadmin;
namespace common = velmaro::common;
using common::Json;
using Clock = std::chrono::steady_clock;
using velmaro::bench::MedianMs;
using velmaro::bench::Served;
using velmaro::bench::TableRows;

namespace {

bool post(common::HttpClient& client, const std::string& url, const Json& body, const common::Headers& headers,
          bool wantSuccess) {
  auto reply = client.Post(url, "application/json", body.dump(), headers);
  if (!reply || reply->status != 200) return false;
  auto parsed = common::ParseJSON(reply->body);
  return !wantSuccess || (parsed && parsed->value("success", false));
}

double timeMs(const std::function<bool()>& run) {
  auto start = Clock::now();
  if (!run()) {
    fmt::print(stderr, "an exchange failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const auto command = velmaro::bench::CommandAfterDashes(argc, argv);
  const auto table = TableRows::FromCommandLine(argc, argv);
  const int rounds = std::clamp(argc > 1 ? std::atoi(argv[1]) : 100, 5, 1000);

  std::string dir = (std::filesystem::temp_directory_path() / "bench-webhook-XXXXXX").string();
  if (!mkdtemp(dir.data())) return 1;

  velmaro::sim::CMNDSimulator sim;
  if (auto started = sim.Start(); !started) {
    fmt::print(stderr, "simulator: {}\n", started.error().message);
    return 1;
  }

  velmaro::config::Config cfg;
  cfg.DataDir = dir + "/data";
  cfg.CMNDSoap.CMNDIp = "127.0.0.1";
  cfg.CMNDSoap.CMNDPort = std::to_string(sim.Port());
  cfg.CMNDSoap.CMNDUsername = "admin";
  cfg.CMNDSoap.CMNDPassword = "secret";
  cfg.CMNDSoap.CMNDCAFile = velmaro::sim::CMNDSimulator::TestCAFile();
  cfg.CheckinAdmin.APIKey = "bench-key";
  std::filesystem::create_directories(cfg.DataDir);

  common::HttpClient client(common::ClientOptions{std::chrono::seconds(30), ""});
  const common::Headers key{{"X-API-Key", "bench-key"}};

  // Both services: this process's own, or the program the command starts.
  std::unique_ptr<ca::Services> services;
  std::optional<Served> gateway, admin;
  std::unique_ptr<velmaro::bench::Program> program;
  std::string gatewayURL, webhookURL;
  if (command.empty()) {
    auto gatewayRouter = std::make_shared<common::Router>(velmaro::cmndsoap::NewRouter(cfg));
    gateway.emplace([gatewayRouter](const common::Request& r) { return gatewayRouter->Dispatch(r); });
    gatewayURL = gateway->Base() + "/cmnd-api.php";
    cfg.CheckinAdminCMNDApiURL = gatewayURL;
    services = ca::NewServices(cfg);
    (void)services->mappings->SetMapping("M-A", "701", "");
    auto adminRouter = std::make_shared<common::Router>(ca::NewRouter(*services));
    admin.emplace([adminRouter](const common::Request& r) { return adminRouter->Dispatch(r); });
    webhookURL = admin->Base() + "/webhook/checkin";
  } else {
    program = velmaro::bench::Program::Start(command, cfg);
    gatewayURL = program->Base("cmnd_soap") + "/cmnd-api.php";
    webhookURL = program->Base("checkin_admin") + "/webhook/checkin";
    if (!post(client, program->Base("checkin_admin") + "/api/mappings",
              Json{{"mews_room", "M-A"}, {"cmnd_room", "701"}}, key, false)) {
      fmt::print(stderr, "the mapping was not stored\n");
      return 1;
    }
  }
  const Json stay{{"mews_room", "M-A"},
                  {"guest_name", "Bench Guest"},
                  {"language", "en-GB"},
                  {"checkin_date", "2025-03-14"},
                  {"checkout_date", "2025-03-16"}};

  auto webhook = [&] { return post(client, webhookURL, stay, key, false); };
  // The webhook's own pair: a checkout, then the check-in, for the gateway's room 702.
  auto gatewayPair = [&] {
    return post(client, gatewayURL, {{"action", "checkout"}, {"room", "702"}}, {}, true) &&
           post(client, gatewayURL,
                {{"action", "checkin"},
                 {"room", "702"},
                 {"guest", "Bench Guest"},
                 {"language", "en-GB"},
                 {"checkin_date", "2025-03-14"},
                 {"checkout_date", "2025-03-16"}},
                {}, true);
  };

  // Warm-up, which also occupies both rooms so every later checkout succeeds.
  sim.SetOccupied("702", true);
  for (int i = 0; i < 3; ++i) {
    timeMs(webhook);
    timeMs(gatewayPair);
  }

  auto measure = [&](const char* label, const char* row) {
    std::vector<double> viaAdmin, direct, logWrite;
    for (int i = 0; i < rounds; ++i) {
      viaAdmin.push_back(timeMs(webhook));
      direct.push_back(timeMs(gatewayPair));
      if (program) continue;
      // One activity-log write on its own: the webhook's main cost of its own.
      logWrite.push_back(timeMs([&] {
        return services->activity
            ->LogEvent(ca::Event{.Type = "checkin",
                                 .MewsRoom = "M-B",
                                 .CMNDRoom = "702",
                                 .GuestName = "Bench Guest",
                                 .ReservationID = "R",
                                 .Status = "success"})
            .written.has_value();
      }));
    }
    const double a = MedianMs(viaAdmin), d = MedianMs(direct);
    fmt::print("{:<26} webhook {:7.3f} ms | gateway pair {:7.3f} ms | overhead {:+6.1f}% (ratio {:.3f})", label, a, d,
               (a / d - 1.0) * 100.0, a / d);
    if (!logWrite.empty()) fmt::print(" | one activity-log write {:6.3f} ms", MedianMs(logWrite));
    fmt::print("\n");
    table.Add(fmt::format("relayed stay webhook (admin -> gateway -> CMND sim), {}", row), TableRows::Ms(a),
              "its two gateway exchanges: " + TableRows::Ms(d), TableRows::Ratio(a, d),
              fmt::format("medians of {} rounds", rounds));
  };

  fmt::print("bench_checkin_webhook: medians of {} rounds, loopback, CMND simulator over TLS\n", rounds);
  measure("fresh activity log", "fresh log");
  // Fill the log to its cap in one write, as a busy hotel's log would be.
  common::OrderedJson events = common::OrderedJson::array();
  for (std::size_t i = 0; i < ca::kMaxEvents; ++i) {
    ca::Event e{ca::generateEventID(),
                common::NowUTC(),
                "checkin",
                "M-A",
                "701",
                "Filler Guest",
                "R",
                "success",
                nullptr,
                Json{{"success", true}, {"http_code", 200}},
                Json{{"language", "en-GB"}},
                ""};
    events.push_back(ca::EventToJSON(e));
  }
  if (!common::WriteFileAtomic(cfg.ActivityFile(), common::WriteJSON(common::OrderedJson{{"events", events}}, 2))) {
    return 1;
  }
  measure("full activity log (1000)", "log full (1000)");
  if (program) fmt::print("check-in admin and gateway: {}\n", fmt::join(command, " "));

  std::filesystem::remove_all(dir);
  return 0;
}
