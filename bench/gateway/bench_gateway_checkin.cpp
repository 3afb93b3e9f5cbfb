// bench_gateway_checkin [N]: N check-ins (default 200) through the gateway's
// action API over loopback, each against the CMND simulator, versus the floor:
// a fresh HTTP client per check-in doing TGT + service ticket + SOAP on one
// new TLS connection, trust material already loaded. Samples of the two
// alternate so drift on a shared machine hits both alike.
//
//   bench_gateway_checkin [N] [--table] [-- COMMAND...]
//
// --table adds the medians' row of bench/run's summary table.
//
// With a command (e.g. `-- wine build-windows/velmaro.exe`) the gateway is
// that program instead of this process's own; the parts of the gateway's
// time are then not measured, since they would be this process's.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmnd_sim.h"
#include "cmndsoap/cas.h"
#include "cmndsoap/room_state.h"
#include "cmndsoap/server.h"
#include "cmndsoap/soap.h"
#include "common/http_client.h"
#include "common/json.h"
#include "config/config.h"
#include "program.h"
#include "table.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace {

using namespace velmaro;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median = 0, p90 = 0;
};

Stats stats(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  return {at(0.5), at(0.9)};
}

double timeIt(const std::function<bool()>& fn, int& failures) {
  auto start = Clock::now();
  if (!fn()) ++failures;
  return millis(Clock::now() - start);
}

// The floor: what any client must do for one check-in.
bool floorCheckIn(const std::string& base, const std::string& caFile, const std::string& room) {
  common::HttpClient client({.timeout = cmndsoap::kExchangeTimeout, .caFile = caFile});
  auto tgt = client.Post(base + "/cas/v1/tickets", "application/x-www-form-urlencoded",
                         common::FormEncode({{"username", "admin"}, {"password", "secret"}}));
  if (!tgt || tgt->status != 201) return false;
  std::string service = base + "/SmartInstall/services/StayNotification";
  auto st = client.Post(tgt->Header("Location").value_or(""), "application/x-www-form-urlencoded",
                        common::FormEncode({{"service", service}}));
  if (!st || st->status != 200) return false;
  auto soap = client.Post(
      service + "?ticket=" + st->body, "text/xml; charset=utf-8",
      cmndsoap::BuildCheckInXML(room, "Bench Guest", "2025-03-14", "2025-03-17", "RES1", "en", "", "Checked In"),
      {{"SOAPAction", "\"\""}});
  return soap && soap->status == 200 && soap->body.find(":Success") != std::string::npos;
}

// Copies `from` over `path` with write + rename: the file I/O of an update
// without its JSON work.
bool plainReplace(const std::string& path, const std::string& from) {
  std::string text;
  {
    std::ifstream in(from);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

long vmRSSKiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto command = bench::CommandAfterDashes(argc, argv);
  const auto table = bench::TableRows::FromCommandLine(argc, argv);
  int n = argc > 1 ? std::atoi(argv[1]) : 200;
  if (n < 1 || n > 5000) {
    std::fprintf(stderr, "usage: bench_gateway_checkin [N, 1..5000] [--table] [-- COMMAND...]\n");
    return 2;
  }

  char tmpl[] = "/tmp/bench-gateway-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;

  sim::CMNDSimulator sim;
  if (auto started = sim.Start(); !started) {
    std::fprintf(stderr, "simulator: %s\n", started.error().message.c_str());
    return 1;
  }
  std::string caFile = sim::CMNDSimulator::TestCAFile();
  std::string base = fmt::format("https://127.0.0.1:{}", sim.Port());

  // Every address is on loopback: the simulator and the in-process gateway.
  config::Config cfg;
  cfg.DataDir = dir;
  cfg.CMNDSoap.CMNDIp = "127.0.0.1";
  cfg.CMNDSoap.CMNDPort = std::to_string(sim.Port());
  cfg.CMNDSoap.CMNDUsername = "admin";
  cfg.CMNDSoap.CMNDPassword = "secret";
  cfg.CMNDSoap.CMNDCAFile = caFile;

  // The gateway: this process's own, or the program the command starts.
  std::unique_ptr<bench::Program> program;
  std::optional<common::HttpServer> gateway;
  std::thread serving;
  std::string api;
  if (command.empty()) {
    auto router = std::make_shared<const common::Router>(cmndsoap::NewRouter(cfg));
    gateway.emplace([router](const common::Request& r) { return router->Dispatch(r); });
    if (auto listening = gateway->Listen("127.0.0.1:0"); !listening) {
      std::fprintf(stderr, "gateway: %s\n", listening.error().message.c_str());
      return 1;
    }
    serving = std::thread([&] { (void)gateway->Serve(); });
    api = fmt::format("http://127.0.0.1:{}/cmnd-api.php", gateway->Port());
  } else {
    cfg.DataDir = dir + "/program";
    program = bench::Program::Start(command, cfg);
    api = program->Base("cmnd_soap") + "/cmnd-api.php";
  }
  common::HttpClient caller;  // keep-alive, as the check-in admin's client

  auto gatewayCheckIn = [&](const std::string& room) {
    auto reply = caller.Post(api, "application/json",
                             common::Json{{"action", "checkin"}, {"room", room}, {"guest", "Bench Guest"}}.dump());
    if (!reply || reply->status != 200) return false;
    auto body = common::ParseJSON(reply->body);
    return body && common::GetBool(*body, "success", false);
  };
  auto invalidAction = [&] {
    auto reply = caller.Post(api, "application/json", "{}");
    return reply && reply->status == 200;
  };

  // Warm-up: trust material, first connections, page cache.
  int failures = 0;
  for (int i = 0; i < 5; ++i) {
    timeIt([&] { return floorCheckIn(base, caFile, fmt::format("W{}", i)); }, failures);
    timeIt([&] { return gatewayCheckIn(fmt::format("X{}", i)); }, failures);
  }
  failures = 0;

  std::vector<double> floorMs, gatewayMs, loopbackMs, storeMs, casMs, copyMs;
  cmndsoap::RoomStateStore store(dir + "/store-only.json");
  for (int i = 0; i < n; ++i) {
    floorMs.push_back(timeIt([&] { return floorCheckIn(base, caFile, fmt::format("F{}", i)); }, failures));
    gatewayMs.push_back(timeIt([&] { return gatewayCheckIn(fmt::format("G{}", i)); }, failures));
    if (program) continue;
    // Where the gateway's time goes, part by part.
    loopbackMs.push_back(timeIt(invalidAction, failures));
    casMs.push_back(timeIt(
        [&] {
          auto client = cmndsoap::NewCMNDClient("", "", cfg);
          return client
              .SendCheckIn(cmndsoap::CheckInData{.EchoToken = cmndsoap::genEchoToken(),
                                                 .Timestamp = cmndsoap::nowTimestamp(),
                                                 .RoomID = fmt::format("C{}", i),
                                                 .GuestName = "Bench Guest",
                                                 .CheckInDate = "2025-03-14",
                                                 .CheckOutDate = "2025-03-17",
                                                 .ReservationID = "RES1",
                                                 .Language = "en",
                                                 .NamePrefix = cmndsoap::NamePrefixFor(""),
                                                 .ResStatus = "Checked In"})
              .Success;
        },
        failures));
    storeMs.push_back(
        timeIt([&] { return store.Update(fmt::format("S{}", i), true, "Bench Guest", "RES1").has_value(); }, failures));
    // The same bytes copied without parsing or encoding, to show what the
    // JSON work of an update costs.
    copyMs.push_back(timeIt([&] { return plainReplace(dir + "/copied.json", store.FilePath()); }, failures));
  }

  Stats f = stats(floorMs), g = stats(gatewayMs);
  std::printf("check-ins: %d each, failures: %d\n", n, failures);
  std::printf("floor   (fresh client, TGT+ST+SOAP)  median %7.3f ms  p90 %7.3f ms\n", f.median, f.p90);
  std::printf("gateway (action API, loopback)       median %7.3f ms  p90 %7.3f ms\n", g.median, g.p90);
  std::printf("ratio gateway/floor                  median %7.2fx    p90 %7.2fx\n", g.median / f.median, g.p90 / f.p90);
  table.Add("gateway check-in (action API -> CMND sim), median", bench::TableRows::Ms(g.median),
            "CAS + SOAP from a fresh TLS client: " + bench::TableRows::Ms(f.median),
            bench::TableRows::Ratio(g.median, f.median),
            fmt::format("p90 {}; {} check-ins, {} failed", bench::TableRows::Ratio(g.p90, f.p90), n, failures));
  if (program) {
    fmt::print("gateway: {}\n", fmt::join(command, " "));
    program.reset();
    sim.Stop();
    std::filesystem::remove_all(dir);
    return failures == 0 ? 0 : 1;
  }
  Stats l = stats(loopbackMs), c = stats(casMs), s = stats(storeMs), u = stats(copyMs);
  std::printf("parts: API round trip without CMND   median %7.3f ms\n", l.median);
  std::printf("       CMNDClient check-in           median %7.3f ms\n", c.median);
  std::printf("       room state Update             median %7.3f ms\n", s.median);
  std::printf("       same bytes, copy + rename     median %7.3f ms\n", u.median);

  gateway->Stop();
  serving.join();
  sim.Stop();

  // Resident memory of the idle program, all three services started.
  cfg.DataDir = dir + "/velmaro-data";
  auto idle = bench::Program::Start({harness::BinaryPath()}, cfg);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("idle velmaro VmRSS                   %ld KiB\n", vmRSSKiB(idle->Pid()));
  idle.reset();
  std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
