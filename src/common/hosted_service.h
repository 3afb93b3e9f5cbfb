#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/http_server.h"
#include "common/metrics.h"
#include "common/router.h"

namespace velmaro::common {

// One of the HTTP services the process hosts, as its owner drives it: made,
// then Listen, then Serve on a thread of its own until Stop. A service owns
// its server and whatever works in its background (queues, timers), so
// stopping it stops all of that in order.
//
// Every service answers, besides its own routes and under the same origin
// rule, GET (and HEAD) of
//   /metrics  its metrics in the Prometheus text format: requests by route
//             and status, velmaro_ready{service=<name>} (1 when /ready
//             would say ready), the build, the process's figures (on the
//             one service named by ShowProcessFiguresOn), and the
//             service's own families (no key: it shows counts only);
//   /ready    200 {"status":"ready"} when it can do its job now, else 503
//             {"status":"not ready","reason":...} (see NotReady).
class HostedService {
 public:
  virtual ~HostedService();
  HostedService(const HostedService&) = delete;
  HostedService& operator=(const HostedService&) = delete;

  // The service of this process whose /metrics shows the process's figures
  // (process_resident_memory_bytes and the rest), so that one scrape of each
  // service adds them up once. Called before any service is made; until
  // then every service shows them.
  static void ShowProcessFiguresOn(std::string name);

  const std::string& Name() const { return name_; }
  // Prints "[<name>] Starting on <listen>" and binds the address.
  [[nodiscard]] Result<void> Listen();
  // Serves until Stop (success) or until the listener fails (its error).
  // While it serves, NotReady is asked every 30 s as well, so that
  // velmaro_ready follows the service when nobody asks /ready.
  [[nodiscard]] Result<void> Serve();
  // The orderly stop, done by `deadline` as far as the work allows: takes no
  // new requests, answers those already read, then lets the background work
  // finish (Drain). Logs what was left undone.
  void Stop(std::chrono::steady_clock::time_point deadline);

 protected:
  HostedService(std::string name, std::string listen);
  // The service's metrics, to register its own families on.
  metrics::Registry& Metrics() { return *metrics_; }
  // Called once by the derived constructor, before Listen; adds /metrics and
  // /ready, and counts every request. With `tls` the service speaks HTTPS.
  void SetRouter(Router router, ServerLimits limits = {}, std::optional<TLSFiles> tls = std::nullopt);
  // Why the service cannot do its job now, or nullopt when it can. Called
  // for every GET /ready, from the request's thread.
  virtual std::optional<std::string> NotReady();
  // Runs after the server stopped answering: the service's background work
  // ends here, by `deadline`, and what it holds is saved.
  virtual void Drain(std::chrono::steady_clock::time_point deadline);
  // Runs as the stop begins, while requests are still answered: handlers
  // that wait long (a long poll) are told to answer now.
  virtual void Quiesce();
  // For a service that speaks HTTPS: new connections use these files.
  [[nodiscard]] Result<void> ReloadTLS(const TLSFiles& files);

 private:
  std::string name_;
  std::string listen_;
  std::unique_ptr<metrics::Registry> metrics_;
  std::shared_ptr<const Router> router_;
  std::unique_ptr<HttpServer> server_;
  metrics::Gauge* ready_ = nullptr;  // velmaro_ready{service=<name>}

  void checkReady();
  void stopReadinessChecks();
  std::mutex checksMu_;
  std::condition_variable checksWake_;
  bool checksStopped_ = false;  // guarded by checksMu_
  std::thread checks_;          // guarded by checksMu_
};

}  // namespace velmaro::common
