#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/http_server.h"

namespace velmaro::sim {

// "host:port", with brackets around an IPv6 host.
std::string JoinHostPort(const std::string& host, uint16_t port);

// Where the test certificates live (tests/fixtures).
std::string FixturePath(std::string_view name);

// A simulator's TLS listener and the thread that serves it.
class TLSServing {
 public:
  TLSServing() = default;
  ~TLSServing() { Stop(); }
  TLSServing(const TLSServing&) = delete;
  TLSServing& operator=(const TLSServing&) = delete;

  // Binds host:port (port 0 picks a free one) and serves `handler` on a thread
  // of its own; a serving failure is logged with `name` in front.
  common::Result<void> Start(common::Handler handler, const common::TLSFiles& tls, const std::string& host,
                             uint16_t port, std::string name);
  // Stops serving and waits for the thread; does nothing when not serving.
  void Stop();
  bool Serving() const { return server_ != nullptr; }
  // The bound port, after Start.
  uint16_t Port() const { return port_; }
  // Swaps the certificate for new connections; an error when not serving.
  common::Result<void> ReloadTLS(const common::TLSFiles& tls);

 private:
  std::unique_ptr<common::HttpServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace velmaro::sim
