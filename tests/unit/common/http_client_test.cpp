#include "common/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/json_peer.h"

namespace velmaro::common {
namespace {

using namespace std::chrono_literals;

// A raw loopback peer that answers every request on a connection with the
// same scripted bytes, optionally pausing midway, so the client's handling of
// replies cut short and silences can be shown exactly.
class ScriptedPeer {
 public:
  ScriptedPeer(std::string head, std::string tail = "", std::chrono::milliseconds pause = 0ms)
      : head_(std::move(head)), tail_(std::move(tail)), pause_(pause) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { run(); });
  }
  // Ends the connections a client still holds open and waits for their
  // threads, which read the script: none may outlive it.
  ~ScriptedPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : connectionThreads_) t.join();
  }
  std::string URL(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return connections_; }
  std::string lastRequest() const {
    std::lock_guard lock(mu_);
    return lastRequest_;
  }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      {
        std::lock_guard lock(mu_);
        open_.insert(c);
      }
      connectionThreads_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      {
        std::lock_guard lock(mu_);
        lastRequest_ = std::string(buf, static_cast<std::size_t>(n));
      }
      ::send(c, head_.data(), head_.size(), MSG_NOSIGNAL);
      if (pause_ > 0ms) std::this_thread::sleep_for(pause_);
      ::send(c, tail_.data(), tail_.size(), MSG_NOSIGNAL);
    }
    std::lock_guard lock(mu_);
    open_.erase(c);
    ::close(c);
  }
  std::string head_, tail_;
  std::chrono::milliseconds pause_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::set<int> open_;                          // guarded by mu_
  std::string lastRequest_;                     // guarded by mu_
  std::vector<std::thread> connectionThreads_;  // touched by run(), then by the destructor after it ended
  std::thread thread_;
};

TEST(HttpClient, ReplyHeadersBodyAndConnectionReuse) {
  ScriptedPeer peer("HTTP/1.1 201 Created\r\nLocation:  https://x/TGT-1 \r\nContent-Length: 2\r\n\r\nok");
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    auto r = client.Post(peer.URL("/cas/v1/tickets"), "application/x-www-form-urlencoded", "username=a");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->Header("location"), "https://x/TGT-1");
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_NE(peer.lastRequest().find("Content-Type: application/x-www-form-urlencoded"), std::string::npos);
}

TEST(HttpClient, RedirectIsHandedBackNotFollowed) {
  ScriptedPeer peer("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n");
  HttpClient client;
  auto r = client.Post(peer.URL(), "text/plain", "x");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 302);
}

TEST(HttpClient, FailuresAreClassified) {
  // A port that was just free: nothing listens there.
  uint16_t closedPort;
  {
    ScriptedPeer probe("");
    closedPort = static_cast<uint16_t>(std::stoi(probe.URL().substr(17)));
  }
  ScriptedPeer silent("", "", 0ms);  // accepts, reads, never answers
  ScriptedPeer cutShort("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", "", 2000ms);

  HttpClient client(ClientOptions{.timeout = 300ms, .caFile = ""});
  struct Case {
    const char* name;
    std::string url;
    TransportFailure want;
    long status;
  };
  const Case kCases[] = {
      {"malformed address", "ht!tp://nowhere", TransportFailure::BadRequest, 0},
      {"refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/", TransportFailure::Connect, 0},
      {"no reply within the limit", silent.URL(), TransportFailure::Timeout, 0},
      {"reply cut short", cutShort.URL(), TransportFailure::CutShort, 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = client.Post(c.url, "application/json", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.want) << r.error().message;
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_FALSE(r.error().message.empty());
  }
}

// A long poll must not hold up its owner's stop: the exchange ends within
// about a second of the flag turning true, long before its own limit.
TEST(HttpClient, ACancelledExchangeEndsSoon) {
  ScriptedPeer silent("", "", 0ms);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  HttpClient client(ClientOptions{.timeout = 30s, .caFile = "", .cancel = cancel});
  std::thread flip([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = client.Get(silent.URL());
  flip.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportFailure::Connect) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // None starts while it is set.
  EXPECT_FALSE(client.Get(silent.URL()));
}

// Callers tell a peer that is down from one that is slow or one that said no
// by the error's kind alone.
TEST(HttpClient, ReportsTheKindOfEachFailure) {
  uint16_t closedPort;
  {
    ScriptedPeer probe("");
    closedPort = static_cast<uint16_t>(std::stoi(probe.URL().substr(17)));
  }
  ScriptedPeer silent("", "", 0ms);
  testsupport::JsonPeer failing("", testsupport::PeerReply{.status = 500, .body = Json{{"error", "boom"}}});
  testsupport::JsonPeer fine;

  HttpClient client(ClientOptions{.timeout = 300ms, .caFile = ""});
  struct Case {
    const char* name;
    std::string url;
    std::optional<ErrorKind> want;  // nullopt: the reply
  };
  const Case kCases[] = {
      {"refused connection", "http://127.0.0.1:" + std::to_string(closedPort) + "/", ErrorKind::PeerUnreachable},
      {"silent peer", silent.URL(), ErrorKind::TimeOut},
      {"500 reply", failing.URL("/x"), ErrorKind::PeerRefused},
      {"malformed address", "ht!tp://nowhere", ErrorKind::Internal},
      {"200 reply", fine.URL("/x"), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = SuccessfulReply(client.Post(c.url, "application/json", "{}"));
    if (!c.want) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, 200);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *c.want) << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
  }
  EXPECT_EQ(SuccessfulReply(client.Post(failing.URL("/x"), "application/json", "{}")).error().message, "HTTP 500");
}

TEST(FormEncode, EscapesReservedBytes) {
  EXPECT_EQ(FormEncode({{"username", "a b&c"}, {"service", "https://h:1/S?x=1"}}),
            "username=a+b%26c&service=https%3A%2F%2Fh%3A1%2FS%3Fx%3D1");
  EXPECT_EQ(PercentDecode("/api/mappings/R%C3%BCm%2F1"), "/api/mappings/R\xC3\xBCm/1");
  EXPECT_EQ(PercentDecode("a+b%zz", true), "a b%zz");
}

}  // namespace
}  // namespace velmaro::common
