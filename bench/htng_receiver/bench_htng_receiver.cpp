// bench_htng_receiver [SECONDS]: requests per second and p99 latency of two
// routes of the gateway that never wait on a peer (the real velmaro process,
// all three services running): the HTNG receiver with its log, and the action
// API's get_config (a plain JSON reply). Each is measured against two nginx
// servers with one worker each answering the same POST with the same bytes,
// one with its access log off and one writing it, on loopback in the same
// run, driven by wrk for SECONDS each (default 5, at most 60), three rounds
// that take turns (nginx without log, nginx with log, velmaro, ...) so that a
// change in the machine's load meets all; each figure is the median of its
// three runs. Each route is shown against both, and the target names the one
// it is held to: get_config writes no log (nginx without its log), the
// receiver logs every message (nginx with its log). Also prints velmaro's
// resident memory idle and under that load.
// Needs wrk and nginx (scripts/setup).
//
//   bench_htng_receiver [SECONDS] [--table]
//
// --table adds the rows of both routes and of the memory to bench/run's
// summary table.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cmndsoap/soap.h"
#include "common/json.h"
#include "table.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/asio.hpp>

// Runs nginx and velmaro as child processes on loopback, drives each with wrk, and reads velmaro's
// memory from /proc meanwhile. main writes the scripts and both configurations into one temporary
// directory, spawns the servers, waits until their ports accept, measures route by route and
// prints the comparison. Both servers must be stopped before that directory is removed. environ is
// handed to posix_spawnp so that the children inherit this process's environment.
extern char** environ;

namespace {

using namespace velmaro;
using namespace std::chrono_literals;

constexpr int kThreads = 2;
constexpr int kConnections = 16;
constexpr int kRounds = 3;

// A loopback port that was free when asked, and not one handed out before:
// the system may give a port just let go to the next asker.
int freePort() {
  static std::set<int> given;
  for (;;) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const int port = acceptor.local_endpoint().port();
    if (given.insert(port).second) return port;
  }
}

// Makes up to 100 attempts with a 100 ms pause after each failure, so a port that refuses at once
// is given up after about 10 s. Success shows only that something accepts connections there.
bool waitForPort(int port) {
  for (int i = 0; i < 100; ++i) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Starts `argv` with stdout and stderr going to `logPath`; 0 on failure.
pid_t spawn(std::vector<std::string> argv, const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is opened first and then duplicated onto 2, so both streams share one file
  // offset. Opening the log twice would let them overwrite each other.
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // The pointers refer to the strings of the by-value `argv`, which must stay unchanged until the
  // spawn call. The list has to end with a null pointer.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  // The p variant looks up names without a slash in PATH, which is how wrk and nginx are found. It
  // returns an error number, with 0 for success.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

// The guard matters because spawn returns 0 on failure, and kill with pid 0 would signal this
// process's own group. Waiting reaps the child and ensures it has ended before its files are
// deleted.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// `field` includes the colon, as in "VmRSS:". atol skips the blanks after it and stops at the
// unit, so "VmRSS:   12288 kB" gives 12288. Returns -1 if the process has no status file or the
// field is absent.
long statusKiB(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The p99 is kept twice: as wrk's own text for the printed table and in milliseconds for the
// ratio. `ok` says that the run gave a request rate; `errors` is counted separately and does not
// clear it.
struct WrkResult {
  double requestsPerSecond = 0;
  std::string p99 = "?";
  double p99ms = 0;
  long errors = 0;
  bool ok = false;
};

// One bounded wrk run; `script` (Lua) may set the method and body.
WrkResult runWrk(const std::string& url, int seconds, const std::string& script, const std::string& outPath) {
  std::vector<std::string> argv = {"wrk",
                                   "-t" + std::to_string(kThreads),
                                   "-c" + std::to_string(kConnections),
                                   "-d" + std::to_string(seconds) + "s",
                                   "--timeout",
                                   "5s",
                                   "--latency"};
  if (!script.empty()) {
    argv.push_back("-s");
    argv.push_back(script);
  }
  argv.push_back(url);
  pid_t pid = spawn(argv, outPath);
  WrkResult result;
  if (pid == 0) return result;
  int status = 0;
  // The output is read only after wrk has exited, so its closing summary is complete.
  waitpid(pid, &status, 0);
  std::string out = readAll(outPath);
  std::string rps;
  result.ok =
      WIFEXITED(status) && WEXITSTATUS(status) == 0 && RE2::PartialMatch(out, R"(Requests/sec:\s+([0-9.]+))", &rps);
  if (result.ok) result.requestsPerSecond = std::atof(rps.c_str());
  std::string number, unit;
  // The outer group captures number and unit together, the inner ones each part. "850.00us"
  // becomes 0.85 ms and "1.20s" becomes 1200 ms. Without a match the text stays "?" and the value
  // 0.
  if (RE2::PartialMatch(out, R"(\n\s+99%\s+(([0-9.]+)(us|ms|s)))", &result.p99, &number, &unit)) {
    result.p99ms = std::atof(number.c_str()) * (unit == "us" ? 0.001 : unit == "s" ? 1000.0 : 1.0);
  }
  std::string non2xx, socketErrors;
  if (RE2::PartialMatch(out, R"(Non-2xx or 3xx responses: (\d+))", &non2xx)) result.errors += std::atol(non2xx.c_str());
  if (RE2::PartialMatch(out, R"(Socket errors: connect (\d+))", &socketErrors)) {
    result.errors += std::atol(socketErrors.c_str());
  }
  if (!result.ok) std::fprintf(stderr, "wrk failed:\n%s\n", out.c_str());
  return result;
}

// The median of the runs' requests per second and, on its own, of their
// p99s; failed when any run failed, with the errors of all.
WrkResult median(std::vector<WrkResult> runs) {
  WrkResult result;
  result.ok = std::all_of(runs.begin(), runs.end(), [](const WrkResult& r) { return r.ok; });
  for (const auto& r : runs) result.errors += r.errors;
  auto middle = runs.begin() + static_cast<std::ptrdiff_t>(runs.size() / 2);
  std::nth_element(runs.begin(), middle, runs.end(),
                   [](const WrkResult& a, const WrkResult& b) { return a.requestsPerSecond < b.requestsPerSecond; });
  result.requestsPerSecond = middle->requestsPerSecond;
  std::nth_element(runs.begin(), middle, runs.end(),
                   [](const WrkResult& a, const WrkResult& b) { return a.p99ms < b.p99ms; });
  result.p99ms = middle->p99ms;
  result.p99 = middle->p99;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const auto table = velmaro::bench::TableRows::FromCommandLine(argc, argv);
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (seconds < 1 || seconds > 60) {
    std::fprintf(stderr, "usage: bench_htng_receiver [SECONDS, 1..60] [--table]\n");
    return 2;
  }
#ifndef VELMARO_BINARY
  std::fprintf(stderr, "bench_htng_receiver: built without the velmaro binary\n");
  return 1;
#else
  char tmpl[] = "/tmp/bench-htng-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  // nginx's workers may run as another user.
  chmod(dir.c_str(), 0755);

  // The reference answers the same POSTs with the same bytes: the
  // receiver's generic reply and get_config's JSON.
  std::string document = cmndsoap::RenderHTNGResponse({.EchoToken = "B1", .Timestamp = "2025-03-14T09:26:53+01:00"});
  std::string message =
      R"(<?xml version="1.0" encoding="UTF-8"?>
<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">
    <soap:Header><HTNGHeader xmlns="http://htng.org/2.0/Header/"><From><systemId>CMND</systemId></From></HTNGHeader></soap:Header>
    <soap:Body>
        <ns2:HTNG_HotelRoomStatusUpdateNotifRQ xmlns:ns2="http://htng.org/2011B" EchoToken="b3f1c2" TimeStamp="2025-03-14T09:26:53+01:00" Version="2.0">
            <ns2:Room RoomID="101"><ns2:RoomStatus>Clean</ns2:RoomStatus></ns2:Room>
        </ns2:HTNG_HotelRoomStatusUpdateNotifRQ>
    </soap:Body>
</soap:Envelope>)";
  std::string receiverScript = dir + "/receiver.lua";
  std::ofstream(receiverScript)
      << "wrk.method = \"POST\"\nwrk.headers[\"Content-Type\"] = \"text/xml; charset=utf-8\"\nwrk.body = [[" << message
      << "]]\n";
  std::string jsonScript = dir + "/json.lua";
  std::ofstream(jsonScript) << "wrk.method = \"POST\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\n"
                               "wrk.body = [[{\"action\":\"get_config\"}]]\n";

  int gatewayPort = freePort();
  const std::string cmndPort = "1";
  // get_config's reply: the configured CMND address and user, no secret.
  const std::string configReply = common::Json{
      {"success", true},
      {"cmnd_ip", "127.0.0.1"},
      {"cmnd_port", cmndPort},
      {"cmnd_username", "bench"}}.dump();
  for (const auto& text : {document, configReply}) {
    if (text.find('\'') != std::string::npos || text.find('$') != std::string::npos) {
      std::fprintf(stderr, "a reply nginx's configuration cannot quote\n");
      return 1;
    }
  }

  // The two nginx servers differ only in their access log.
  auto nginxConfig = [&](const std::string& name, int port, bool log) {
    const std::string prefix = dir + "/" + name;
    std::filesystem::create_directories(prefix);
    std::ofstream(prefix + "/nginx.conf")
        << fmt::format(R"(daemon off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  {4}
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  types {{ }}
  server {{
    listen 127.0.0.1:{1};
    location = /htng-receiver.php {{ default_type "text/xml; charset=utf-8"; return 200 '{2}'; }}
    location = /cmnd-api.php {{ default_type "application/json"; return 200 '{3}'; }}
  }}
}}
)",
                       prefix, port, document, configReply,
                       log ? fmt::format("access_log {}/nginx-access.log;", prefix) : std::string("access_log off;"));
    return spawn({"nginx", "-p", prefix, "-e", prefix + "/nginx-error.log", "-c", prefix + "/nginx.conf"},
                 prefix + "/nginx.out");
  };
  const int quietPort = freePort();
  const int loggingPort = freePort();

  common::Json cfg = {
      {"data_dir", dir + "/velmaro-data"},
      {"cmnd_soap",
       {{"listen", fmt::format("127.0.0.1:{}", gatewayPort)},
        {"cmnd_ip", "127.0.0.1"},
        {"cmnd_port", cmndPort},
        {"cmnd_username", "bench"}}},
      {"checkin_admin", {{"listen", fmt::format("127.0.0.1:{}", freePort())}}},
      {"mewsconn",
       {{"listen", fmt::format("127.0.0.1:{}", freePort())}, {"mews_platform_address", "https://127.0.0.1:1"}}},
  };
  std::ofstream(dir + "/velmaro.json") << cfg.dump(2);

  pid_t quietNginx = nginxConfig("nginx-nolog", quietPort, false);
  pid_t loggingNginx = nginxConfig("nginx-log", loggingPort, true);
  pid_t velmaro = spawn({VELMARO_BINARY, "--config", dir + "/velmaro.json"}, dir + "/velmaro.out");
  int rc = 0;
  if (quietNginx == 0 || loggingNginx == 0 || velmaro == 0 || !waitForPort(quietPort) || !waitForPort(loggingPort) ||
      !waitForPort(gatewayPort)) {
    std::fprintf(stderr, "could not start nginx or velmaro (is nginx installed? see scripts/setup)\n%s%s%s\n",
                 readAll(dir + "/nginx-nolog/nginx-error.log").c_str(),
                 readAll(dir + "/nginx-log/nginx-error.log").c_str(), readAll(dir + "/velmaro.out").c_str());
    rc = 1;
  } else {
    // Idle: the services have started and made their first calls (which
    // fail: no Mews, no CMND).
    std::this_thread::sleep_for(2s);
    long idleRSS = statusKiB(velmaro, "VmRSS:");
    auto url = [](int port, const char* path) { return fmt::format("http://127.0.0.1:{}{}", port, path); };

    // Resident memory sampled while velmaro is under load.
    std::atomic<bool> sampling{false};
    std::atomic<long> peakRSS{0};
    std::thread sampler([&] {
      while (!sampling) std::this_thread::sleep_for(10ms);
      while (sampling) {
        peakRSS = std::max(peakRSS.load(), statusKiB(velmaro, "VmRSS:"));
        std::this_thread::sleep_for(50ms);
      }
    });
    struct Route {
      const char* name;
      WrkResult quiet, logging, velmaro;
      bool heldToLogging;  // the nginx the target compares with
    };
    std::vector<Route> routes;
    for (auto [name, path, script, logs] :
         {std::tuple{"HTNG receiver, POST", "/htng-receiver.php", receiverScript, true},
          std::tuple{"get_config, POST", "/cmnd-api.php", jsonScript, false}}) {
      std::vector<WrkResult> quietRuns, loggingRuns, velmaroRuns;
      for (int round = 0; round < kRounds; ++round) {
        quietRuns.push_back(runWrk(url(quietPort, path), seconds, script, dir + "/wrk-nginx.txt"));
        loggingRuns.push_back(runWrk(url(loggingPort, path), seconds, script, dir + "/wrk-nginx.txt"));
        sampling = true;
        velmaroRuns.push_back(runWrk(url(gatewayPort, path), seconds, script, dir + "/wrk-velmaro.txt"));
      }
      routes.push_back({name, median(quietRuns), median(loggingRuns), median(velmaroRuns), logs});
    }
    sampling = false;
    sampler.join();
    long hwm = statusKiB(velmaro, "VmHWM:");

    std::printf(
        "wrk -t%d -c%d, %d s per run, medians of %d rounds taking turns, loopback, same machine; each nginx with one "
        "worker\n",
        kThreads, kConnections, seconds, kRounds);
    std::printf("%-22s %-24s %12s %10s %12s %10s %8s %s\n", "route", "against", "nginx req/s", "p99", "velmaro", "p99",
                "ratio", "target");
    for (const auto& route : routes) {
      for (bool logging : {false, true}) {
        const WrkResult& nginx = logging ? route.logging : route.quiet;
        const bool held = logging == route.heldToLogging;
        const char* against = logging ? "nginx, access log on" : "nginx, access log off";
        const double ratio =
            nginx.requestsPerSecond > 0 ? route.velmaro.requestsPerSecond / nginx.requestsPerSecond : 0;
        const long errors = nginx.errors + route.velmaro.errors;
        std::printf("%-22s %-24s %12.0f %10s %12.0f %10s %7.2fx %s%s\n", route.name, against, nginx.requestsPerSecond,
                    nginx.p99.c_str(), route.velmaro.requestsPerSecond, route.velmaro.p99.c_str(), ratio,
                    held ? ">= 1.0x, p99 not above" : "-", errors > 0 ? "  (errors)" : "");
        if (!nginx.ok || !route.velmaro.ok) rc = 1;
        const std::string errorText =
            errors > 0 ? fmt::format("; errors: {} nginx, {} velmaro", nginx.errors, route.velmaro.errors) : "";
        using velmaro::bench::TableRows;
        table.Add(fmt::format("{}, requests/s, against {}", route.name, against),
                  fmt::format("{:.0f}", route.velmaro.requestsPerSecond),
                  fmt::format("{} (one worker): {:.0f}", against, nginx.requestsPerSecond),
                  TableRows::Ratio(route.velmaro.requestsPerSecond, nginx.requestsPerSecond),
                  fmt::format("{}; wrk -t{} -c{}, {} s each, medians of {} rounds taking turns{}",
                              held ? "target >= 1.0x" : "for reference, no target", kThreads, kConnections, seconds,
                              kRounds, errorText));
        table.Add(fmt::format("{}, p99 latency, against {}", route.name, against), TableRows::Ms(route.velmaro.p99ms),
                  fmt::format("{} (one worker): {}", against, TableRows::Ms(nginx.p99ms)),
                  TableRows::Ratio(route.velmaro.p99ms, nginx.p99ms),
                  held ? "target <= 1x (same wrk runs)" : "for reference, no target");
      }
    }
    std::printf(
        "targets: get_config against nginx without its access log (get_config writes no log), the receiver against "
        "nginx with its access log (the receiver logs every message)\n");
    std::printf("velmaro VmRSS idle %ld KiB (target <= 15 MB), peak sampled under load %ld KiB, VmHWM %ld KiB\n",
                idleRSS, peakRSS.load(), hwm);
    auto mb = [](long kib) { return fmt::format("{:.1f} MB", static_cast<double>(kib) / 1024.0); };
    table.Add("resident memory, idle (all three services started)", mb(idleRSS), "target 15 MB",
              velmaro::bench::TableRows::Ratio(static_cast<double>(idleRSS) / 1024.0, 15.0), "VmRSS 2 s after start");
    table.Add("resident memory under the wrk load above", mb(peakRSS.load()), "-", "-",
              fmt::format("peak VmRSS sampled every 50 ms; VmHWM {}", mb(hwm)));
    std::error_code ec;
    auto logSize = std::filesystem::file_size(dir + "/velmaro-data/htng_receiver.log", ec);
    bool kept = std::filesystem::exists(dir + "/velmaro-data/htng_receiver.log.1");
    std::printf("receiver log now %llu bytes%s\n", static_cast<unsigned long long>(ec ? 0 : logSize),
                kept ? ", one earlier file kept" : "");
  }
  stop(velmaro);
  stop(quietNginx);
  stop(loggingNginx);
  std::filesystem::remove_all(dir);
  return rc;
#endif
}
