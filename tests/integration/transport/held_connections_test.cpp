// The real velmaro process while another local process holds a thousand
// connections to each service, idle, trickling header bytes or trickling a
// body: normal clients are still served, and the process stays inside its
// limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.h"
#include "common/json.h"
#include "process_harness.h"

#include <gtest/gtest.h>

namespace velmaro {
namespace {

using namespace std::chrono_literals;

constexpr int kHeldPerService = 1000;

using harness::ConnectLoopback;

// The attacker: keeps `count` connections open to each port, a third of them
// silent, a third trickling one header byte per round, a third trickling one
// body byte per round after a complete head, and reopens whatever the server
// closes.
class Holder {
 public:
  Holder(std::vector<int> ports, int count) {
    for (int port : ports) {
      for (int i = 0; i < count; ++i) conns_.push_back({port, ConnectLoopback(port), static_cast<Kind>(i % 3)});
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Holder() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }
  int Open() const { return open_; }

 private:
  enum class Kind { Silent, Header, Body };
  struct Conn {
    int port;
    int fd;
    Kind kind;
    std::size_t sent = 0;
  };

  void run() {
    static constexpr std::string_view kHeader = "GET / HTTP/1.1\r\nHost: held\r\nX-Slow: ";
    static constexpr std::string_view kBodyHead = "POST / HTTP/1.1\r\nHost: held\r\nContent-Length: 1000000\r\n\r\n";
    // Bounded: a round every 100 ms until the test ends.
    while (!stop_) {
      int open = 0;
      for (auto& c : conns_) {
        if (c.fd >= 0 && closedByServer(c.fd)) {
          ::close(c.fd);
          c.fd = -1;
        }
        if (c.fd < 0) {
          c.fd = ConnectLoopback(c.port);
          c.sent = 0;
        }
        if (c.fd < 0) continue;
        ++open;
        if (c.kind == Kind::Header) {
          char byte = c.sent < kHeader.size() ? kHeader[c.sent] : 'a';
          if (::send(c.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++c.sent;
        } else if (c.kind == Kind::Body) {
          // The whole head at once, then the body a byte at a time.
          if (c.sent == 0 && ::send(c.fd, kBodyHead.data(), kBodyHead.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                                 static_cast<ssize_t>(kBodyHead.size())) {
            c.sent = kBodyHead.size();
          } else if (c.sent > 0 && ::send(c.fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
            ++c.sent;
          }
        }
      }
      open_ = open;
      std::this_thread::sleep_for(100ms);
    }
  }

  static bool closedByServer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char scratch[512];
    return ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0;
  }

  std::vector<Conn> conns_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
};

// "Threads:" or "VmRSS:" of /proc/<pid>/status, as a number.
long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

long OpenFiles(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Today's failure: 256 silent connections took every place, and each new
// client was reset until the holder let go.
TEST(HeldConnections, NormalClientsAreServedWhileAThousandAreHeldPerService) {
  harness::TempDir dir;
  common::Json cfg = harness::LoopbackConfig(dir.Path() + "/data");
  cfg["checkin_admin"]["api_key"] = "held-test-key";
  const int gateway = harness::ListenPort(cfg, "cmnd_soap");
  const int admin = harness::ListenPort(cfg, "checkin_admin");
  auto proc = harness::VelmaroProcess::Start(cfg);
  ASSERT_TRUE(proc->WaitForStdout({"[checkin-admin] Starting on"})) << proc->Stderr();
  ASSERT_TRUE(harness::WaitForPort(gateway));
  ASSERT_TRUE(harness::WaitForPort(admin));

  // Only now, so the service keeps the usual limit of 1,024 open files: the
  // holder needs more than that for itself.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(2 * kHeldPerService + 64)) << "hard limit too low for this test";

  Holder holder({gateway, admin}, kHeldPerService);
  std::this_thread::sleep_for(1500ms);  // a dozen trickle rounds, reconnects included
  EXPECT_GE(holder.Open(), 2 * kHeldPerService * 9 / 10);

  struct Case {
    const char* name;
    int port;
    const char* method;
    const char* path;
    std::string body;
    std::string want;
  };
  const Case kCases[] = {
      {"gateway action", gateway, "POST", "/cmnd-api.php", R"({"action":"get_config"})", "\"success\":true"},
      {"check-in admin health", admin, "GET", "/health", "", "\"status\":\"healthy\""},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      // A fresh client each time: a new connection must find a place.
      common::HttpClient client(common::ClientOptions{.timeout = 2000ms, .caFile = ""});
      const auto start = std::chrono::steady_clock::now();
      auto reply = std::string(c.method) == "GET"
                       ? client.Get("http://127.0.0.1:" + std::to_string(c.port) + c.path)
                       : client.Post("http://127.0.0.1:" + std::to_string(c.port) + c.path, "application/json", c.body);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      EXPECT_EQ(reply->status, 200);
      EXPECT_NE(reply->body.find(c.want), std::string::npos) << reply->body;
      std::printf("[ held ] %s answered in %lld ms\n", c.name, static_cast<long long>(took.count()));
    }
  }

  const long threads = ProcStatus(proc->Pid(), "Threads:");
  const long rssKB = ProcStatus(proc->Pid(), "VmRSS:");
  const long fds = OpenFiles(proc->Pid());
  std::printf("[ held ] %d connections held; service: %ld threads, %ld KB resident, %ld open files\n", holder.Open(),
              threads, rssKB, fds);
  EXPECT_LT(fds, 1024);
  // Handler threads start only for requests: holding costs none.
  EXPECT_LT(threads, 100);
  EXPECT_EQ(::kill(proc->Pid(), 0), 0) << "the service died: " << proc->Stderr();
}

}  // namespace
}  // namespace velmaro
