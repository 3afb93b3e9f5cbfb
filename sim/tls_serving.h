#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// The start/stop core both simulators share: one TLS listener served on a
// thread of its own, started once until stopped, which can stop listening for
// a while and listen again on the same port (a platform that refuses
// connections, then comes back).
//
// One lock, taken with Hold, serialises every change of the listener; each
// call below takes the held lock as proof, so a simulator can make its own
// changes (faults, a re-sender thread) in step with starting and stopping.
class SimServing {
 public:
  using Lock = std::unique_lock<std::mutex>;

  // `name` leads errors and log lines ("cmnd-sim"); `handler` answers every
  // request. `onListening(listening)` runs before each listen (true) and each
  // stop (false), with the lock held: the simulators release their slow
  // answers with it, so a stop never waits out a delay.
  SimServing(std::string name, common::Handler handler, std::function<void(bool listening)> onListening);
  // Stops serving without calling onListening (its owner is going away).
  ~SimServing();
  SimServing(const SimServing&) = delete;
  SimServing& operator=(const SimServing&) = delete;

  [[nodiscard]] Lock Hold() { return Lock(mu_); }

  // Listens on host:port (port 0 picks a free one) with `tls`.
  // "<name>: already started" between Start and Stop.
  [[nodiscard]] common::Result<void> Start(const Lock& held, const std::string& host, uint16_t port,
                                           const common::TLSFiles& tls);
  // Stops serving and waits for the thread; the next Start may follow.
  void Stop(const Lock& held);
  bool Started(const Lock&) const { return started_; }

  // Stops listening but stays started.
  void Pause(const Lock& held);
  // Listens again on the host and port of the last listen, with `tls`.
  [[nodiscard]] common::Result<void> Resume(const Lock& held, const common::TLSFiles& tls);
  bool Listening(const Lock&) const { return server_ != nullptr; }
  // Swaps the certificate for new connections; an error when not listening.
  [[nodiscard]] common::Result<void> ReloadTLS(const Lock& held, const common::TLSFiles& tls);

  // The bound port, after Start; readable at any time.
  uint16_t Port() const { return port_; }
  // The host given to the last Start ("127.0.0.1" before).
  const std::string& Host() const { return host_; }

 private:
  [[nodiscard]] common::Result<void> listen(uint16_t port, const common::TLSFiles& tls);
  void stopListening();

  const std::string name_;
  const common::Handler handler_;
  const std::function<void(bool)> onListening_;
  std::mutex mu_;
  std::unique_ptr<common::HttpServer> server_;
  std::thread thread_;
  std::string host_ = "127.0.0.1";
  std::atomic<uint16_t> port_{0};
  bool started_ = false;
};

}  // namespace velmaro::sim
