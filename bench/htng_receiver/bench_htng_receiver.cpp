// bench_htng_receiver [SECONDS]: requests per second of the gateway's HTNG
// receiver (the real velmaro process) against nginx serving the same fixed
// reply document as a static file, both on loopback in the same run, driven
// by wrk for SECONDS each (default 5, at most 60). Also prints velmaro's
// resident memory under that load. Needs wrk and nginx (scripts/setup).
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmndsoap/soap.h"
#include "common/json.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/asio.hpp>

extern char** environ;

namespace {

using namespace velmaro;
using namespace std::chrono_literals;

constexpr int kThreads = 2;
constexpr int kConnections = 16;

// A loopback port that was free when asked.
int freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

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
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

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

struct WrkResult {
  double requestsPerSecond = 0;
  std::string p99 = "?";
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
  waitpid(pid, &status, 0);
  std::string out = readAll(outPath);
  std::string rps;
  result.ok =
      WIFEXITED(status) && WEXITSTATUS(status) == 0 && RE2::PartialMatch(out, R"(Requests/sec:\s+([0-9.]+))", &rps);
  if (result.ok) result.requestsPerSecond = std::atof(rps.c_str());
  RE2::PartialMatch(out, R"(\n\s+99%\s+(\S+))", &result.p99);
  std::string non2xx, socketErrors;
  if (RE2::PartialMatch(out, R"(Non-2xx or 3xx responses: (\d+))", &non2xx)) result.errors += std::atol(non2xx.c_str());
  if (RE2::PartialMatch(out, R"(Socket errors: connect (\d+))", &socketErrors)) {
    result.errors += std::atol(socketErrors.c_str());
  }
  if (!result.ok) std::fprintf(stderr, "wrk failed:\n%s\n", out.c_str());
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (seconds < 1 || seconds > 60) {
    std::fprintf(stderr, "usage: bench_htng_receiver [SECONDS, 1..60]\n");
    return 2;
  }
#ifndef VELMARO_BINARY
  std::fprintf(stderr, "bench_htng_receiver: built without the velmaro binary\n");
  return 1;
#else
  char tmpl[] = "/tmp/bench-htng-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  // nginx's workers may run as another user: they must read the document.
  chmod(dir.c_str(), 0755);
  std::filesystem::create_directories(dir + "/www");

  // The reference serves the receiver's own generic reply, byte for byte.
  std::string document = cmndsoap::RenderHTNGResponse({.EchoToken = "B1", .Timestamp = "2025-03-14T09:26:53+01:00"});
  std::ofstream(dir + "/www/htng-receiver.php") << document;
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
  std::string script = dir + "/post.lua";
  std::ofstream(script)
      << "wrk.method = \"POST\"\nwrk.headers[\"Content-Type\"] = \"text/xml; charset=utf-8\"\nwrk.body = [[" << message
      << "]]\n";

  int nginxPort = freePort();
  std::ofstream(dir + "/nginx.conf") << fmt::format(R"(daemon off;
worker_processes auto;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log {0}/nginx-access.log;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  types {{ }}
  default_type "text/xml; charset=utf-8";
  server {{
    listen 127.0.0.1:{1};
    root {0}/www;
  }}
}}
)",
                                                    dir, nginxPort);

  int gatewayPort = freePort();
  common::Json cfg = {
      {"data_dir", dir + "/velmaro-data"},
      {"cmnd_soap",
       {{"listen", fmt::format("127.0.0.1:{}", gatewayPort)}, {"cmnd_ip", "127.0.0.1"}, {"cmnd_port", "1"}}},
      {"checkin_admin", {{"listen", fmt::format("127.0.0.1:{}", freePort())}}},
      {"mewsconn",
       {{"listen", fmt::format("127.0.0.1:{}", freePort())}, {"mews_platform_address", "https://127.0.0.1:1"}}},
  };
  std::ofstream(dir + "/velmaro.json") << cfg.dump(2);

  pid_t nginx =
      spawn({"nginx", "-p", dir, "-e", dir + "/nginx-error.log", "-c", dir + "/nginx.conf"}, dir + "/nginx.out");
  pid_t velmaro = spawn({VELMARO_BINARY, "--config", dir + "/velmaro.json"}, dir + "/velmaro.out");
  int rc = 0;
  if (nginx == 0 || velmaro == 0 || !waitForPort(nginxPort) || !waitForPort(gatewayPort)) {
    std::fprintf(stderr, "could not start nginx or velmaro (is nginx installed? see scripts/setup)\n%s%s\n",
                 readAll(dir + "/nginx-error.log").c_str(), readAll(dir + "/velmaro.out").c_str());
    rc = 1;
  } else {
    long idleRSS = statusKiB(velmaro, "VmRSS:");
    std::string receiver = fmt::format("http://127.0.0.1:{}/htng-receiver.php", gatewayPort);
    WrkResult reference =
        runWrk(fmt::format("http://127.0.0.1:{}/htng-receiver.php", nginxPort), seconds, "", dir + "/wrk-nginx.txt");

    // Resident memory sampled while the receiver is under load.
    std::atomic<bool> sampling{true};
    std::atomic<long> peakRSS{0};
    std::thread sampler([&] {
      while (sampling) {
        peakRSS = std::max(peakRSS.load(), statusKiB(velmaro, "VmRSS:"));
        std::this_thread::sleep_for(50ms);
      }
    });
    WrkResult get = runWrk(receiver, seconds, "", dir + "/wrk-get.txt");
    WrkResult post = runWrk(receiver, seconds, script, dir + "/wrk-post.txt");
    sampling = false;
    sampler.join();
    long hwm = statusKiB(velmaro, "VmHWM:");

    std::printf("wrk -t%d -c%d, %d s per run, loopback, same machine\n", kThreads, kConnections, seconds);
    std::printf("nginx static file (reference)     %10.0f req/s  p99 %-8s errors %ld\n", reference.requestsPerSecond,
                reference.p99.c_str(), reference.errors);
    std::printf("receiver GET, no body             %10.0f req/s  p99 %-8s errors %ld\n", get.requestsPerSecond,
                get.p99.c_str(), get.errors);
    std::printf("receiver POST, %4zu-byte message  %10.0f req/s  p99 %-8s errors %ld\n", message.size(),
                post.requestsPerSecond, post.p99.c_str(), post.errors);
    if (reference.requestsPerSecond > 0) {
      std::printf("ratio receiver/nginx              GET %.2fx  POST %.2fx  (target >= 0.5x)\n",
                  get.requestsPerSecond / reference.requestsPerSecond,
                  post.requestsPerSecond / reference.requestsPerSecond);
    }
    std::printf("velmaro VmRSS idle %ld KiB, peak sampled under load %ld KiB, VmHWM %ld KiB (target < 30 MB)\n",
                idleRSS, peakRSS.load(), hwm);
    std::error_code ec;
    auto logSize = std::filesystem::file_size(dir + "/velmaro-data/htng_receiver.log", ec);
    bool kept = std::filesystem::exists(dir + "/velmaro-data/htng_receiver.log.1");
    std::printf("receiver log now %llu bytes%s\n", static_cast<unsigned long long>(ec ? 0 : logSize),
                kept ? ", one earlier file kept" : "");
    if (!reference.ok || !get.ok || !post.ok) rc = 1;
  }
  stop(velmaro);
  stop(nginx);
  std::filesystem::remove_all(dir);
  return rc;
#endif
}
