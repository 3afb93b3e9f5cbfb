#pragma once

// A check-in admin as the connector meets it, with the faults switchable: in
// front of the real check-in admin of the process, it relays every request
// there and its answer back, or it fails as told.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/http_client.h"
#include "common/http_server.h"

namespace velmaro::testing {

class AdminRelay {
 public:
  enum class Mode {
    Relay,        // answers as the check-in admin does
    Down,         // nothing listens on its port
    Slow,         // relays after kSlowDelay, longer than the connector waits
    Status500,    // 500 with a text body
    Garbage,      // 200 with a body that is not what the check-in admin says
    RateLimited,  // 429 with "Retry-After: 1"
  };
  static constexpr std::chrono::milliseconds kSlowDelay{11'000};

  // Relays to `target` ("http://127.0.0.1:<port>").
  explicit AdminRelay(std::string target) : target_(std::move(target)) {
    listen(0);
    port_ = server_->Port();
  }
  ~AdminRelay() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    stop();
  }
  AdminRelay(const AdminRelay&) = delete;
  AdminRelay& operator=(const AdminRelay&) = delete;

  // "127.0.0.1:<port>": the connector's checkin_admin_address.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetMode(Mode mode) {
    Mode previous;
    {
      std::lock_guard lock(mu_);
      previous = mode_;
      mode_ = mode;
    }
    if (mode == Mode::Down && previous != Mode::Down) stop();
    if (previous == Mode::Down && mode != Mode::Down) listen(port_);  // back on the same port
  }

  // Forwards received in all (stays posted to /webhook/...; the connector's
  // reads of the room mapping are not counted), and requests still being
  // answered.
  int Received() const { return received_; }
  int InFlight() const { return inFlight_; }

 private:
  void listen(int port) {
    server_ = std::make_unique<common::HttpServer>([this](const common::Request& r) { return handle(r); });
    auto listening = server_->Listen("127.0.0.1:" + std::to_string(port));
    if (!listening) throw std::runtime_error("relay: " + listening.error().message);
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  void stop() {
    if (!server_) return;
    server_->Stop();
    thread_.join();
    server_.reset();
  }

  common::Response handle(const common::Request& r) {
    if (r.path.starts_with("/webhook/")) ++received_;
    ++inFlight_;
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{inFlight_};
    Mode mode;
    {
      std::lock_guard lock(mu_);
      mode = mode_;
    }
    switch (mode) {
      case Mode::Status500:
        return common::Response::Text(500, "Internal Server Error\n");
      case Mode::Garbage:
        return common::Response::Text(200, "<html><body>Welcome to the hotel network</body></html>", "text/html");
      case Mode::RateLimited: {
        auto limited = common::Response::Text(429, "Too Many Requests\n");
        limited.SetHeader("Retry-After", "1");
        return limited;
      }
      case Mode::Slow: {
        std::unique_lock lock(mu_);
        wake_.wait_for(lock, kSlowDelay, [this] { return stopping_; });
        break;
      }
      case Mode::Relay:
      case Mode::Down:
        break;
    }
    common::Headers headers;
    if (auto key = r.Header("X-API-Key")) headers.emplace_back("X-API-Key", *key);
    auto reply = r.method == "GET"
                     ? client_.Get(target_ + r.target, headers)
                     : client_.Post(target_ + r.target, r.Header("Content-Type").value_or(""), r.body, headers);
    if (!reply) return common::Response::Text(599, reply.error().message);
    return common::Response::Text(static_cast<int>(reply->status), reply->body,
                                  reply->Header("Content-Type").value_or("text/plain"));
  }

  std::string target_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable wake_;
  Mode mode_ = Mode::Relay;
  bool stopping_ = false;
  std::atomic<int> received_{0};
  std::atomic<int> inFlight_{0};
  common::HttpClient client_{common::ClientOptions{.timeout = std::chrono::seconds(60), .caFile = ""}};
  std::unique_ptr<common::HttpServer> server_;
  std::thread thread_;
};

}  // namespace velmaro::testing
