// systemd's notify protocol as the real program speaks it, on a datagram
// socket of the test's own: READY=1 only once every service accepts,
// WATCHDOG=1 at half the watchdog interval while they serve, STOPPING=1 at
// SIGTERM, and no READY=1 from a start that cannot listen.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_harness.h"

namespace velmaro {
namespace {

using namespace std::chrono_literals;

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool Bound() const { return bound_; }
  // The next datagram, or nullopt after `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    timeval tv{.tv_sec = static_cast<time_t>(timeout.count() / 1000),
               .tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// The environment a Type=notify unit gives its process, for the children
// started while it lives.
class ManagerEnvironment {
 public:
  ManagerEnvironment(const std::string& socket, std::optional<std::string> watchdogUsec) {
    ::setenv("NOTIFY_SOCKET", socket.c_str(), 1);
    if (watchdogUsec) ::setenv("WATCHDOG_USEC", watchdogUsec->c_str(), 1);
  }
  ~ManagerEnvironment() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
  }
};

bool allAccept(const common::Json& cfg) {
  for (const char* section : {"cmnd_soap", "checkin_admin", "mewsconn"}) {
    const int fd = harness::ConnectLoopback(harness::ListenPort(cfg, section));
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}

TEST(NotifyTest, ReadyOnceListeningWatchdogWhileServingStoppingAtTheStop) {
  harness::TempDir dir;
  NotifySocket notify(dir.Path() + "/notify.sock");
  ASSERT_TRUE(notify.Bound());
  const common::Json cfg = harness::LoopbackConfig(dir.Path() + "/data");
  std::unique_ptr<harness::VelmaroProcess> proc;
  {
    // 400 ms: WATCHDOG=1 every 200 ms.
    ManagerEnvironment env(dir.Path() + "/notify.sock", "400000");
    proc = harness::VelmaroProcess::Start(cfg);
  }
  auto ready = notify.Next(10s);
  ASSERT_TRUE(ready) << proc->Stderr();
  EXPECT_NE(ready->find("READY=1"), std::string::npos) << *ready;
  // Told ready, every service accepts at once.
  EXPECT_TRUE(allAccept(cfg));

  const auto started = std::chrono::steady_clock::now();
  int pings = 0;
  while (std::chrono::steady_clock::now() - started < 1200ms) {
    auto message = notify.Next(1s);
    ASSERT_TRUE(message) << "the watchdog went unfed";
    EXPECT_EQ(*message, "WATCHDOG=1");
    ++pings;
  }
  // 6 at 200 ms; far fewer or far more is the wrong interval.
  EXPECT_GE(pings, 4);
  EXPECT_LE(pings, 9);

  EXPECT_EQ(proc->Stop(5s), 0);
  std::vector<std::string> after;
  while (auto message = notify.Next(200ms)) after.push_back(*message);
  ASSERT_FALSE(after.empty());
  // STOPPING=1 comes last: the watchdog is fed no more once the stop began.
  EXPECT_EQ(after.back(), "STOPPING=1") << testing::PrintToString(after);
}

// Without WATCHDOG_USEC nothing but READY=1 and STOPPING=1 is sent; a start
// whose port is taken never says READY=1.
TEST(NotifyTest, NoWatchdogUnaskedAndNoReadyFromAFailedStart) {
  harness::TempDir dir;
  NotifySocket notify(dir.Path() + "/notify.sock");
  ASSERT_TRUE(notify.Bound());
  {
    const common::Json cfg = harness::LoopbackConfig(dir.Path() + "/data");
    ManagerEnvironment env(dir.Path() + "/notify.sock", std::nullopt);
    auto proc = harness::VelmaroProcess::Start(cfg);
    auto ready = notify.Next(10s);
    ASSERT_TRUE(ready) << proc->Stderr();
    EXPECT_NE(ready->find("READY=1"), std::string::npos);
    EXPECT_FALSE(notify.Next(600ms)) << "a message nobody asked for";
    EXPECT_EQ(proc->Stop(5s), 0);
    EXPECT_EQ(notify.Next(1s).value_or(""), "STOPPING=1");
  }
  {
    common::Json cfg = harness::LoopbackConfig(dir.Path() + "/data2");
    // The connector's port is held by another listener.
    const int port = harness::ListenPort(cfg, "mewsconn");
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ManagerEnvironment env(dir.Path() + "/notify.sock", "400000");
    auto proc = harness::VelmaroProcess::Start(cfg);
    EXPECT_EQ(proc->WaitExit(10s).value_or(-1), 1);
    EXPECT_FALSE(notify.Next(300ms)) << "READY=1 from a start that failed";
    ::close(holder);
  }
}

}  // namespace
}  // namespace velmaro
