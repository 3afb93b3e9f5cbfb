#include "common/hosted_service.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "common/per_thread.h"
#include "common/version.h"

namespace velmaro::common {

namespace {

// How often a serving service asks itself whether it is ready.
constexpr auto kReadinessEvery = std::chrono::seconds(30);

// Series of the request counter one thread has found, per observer.
struct SeriesSeen {
  std::uint64_t owner = 0;
  int status = 0;
  std::string route;
  metrics::Counter* counter = nullptr;
};
constexpr std::size_t kSeriesSeenPerThread = 64;
std::atomic<std::uint64_t> nextObserverId{1};

std::mutex processFiguresMu;
std::optional<std::string> processFiguresOn;  // guarded by processFiguresMu

bool showsProcessFigures(const std::string& service) {
  std::lock_guard lock(processFiguresMu);
  return !processFiguresOn || *processFiguresOn == service;
}

}  // namespace

void HostedService::ShowProcessFiguresOn(std::string name) {
  std::lock_guard lock(processFiguresMu);
  processFiguresOn = std::move(name);
}

HostedService::HostedService(std::string name, std::string listen)
    : name_(std::move(name)), listen_(std::move(listen)), metrics_(std::make_unique<metrics::Registry>()) {
  metrics::AddProcessMetrics(*metrics_, kVersion, kCommit, showsProcessFigures(name_));
  // 0 until the first answer: a service that never got to check is not
  // known to work.
  ready_ = &metrics_
                ->AddGauge("velmaro_ready", "1 when the service can do its job now (what GET /ready answers), else 0.",
                           {"service"})
                .With({name_});
}

HostedService::~HostedService() { stopReadinessChecks(); }

void HostedService::checkReady() { ready_->Set(NotReady() ? 0 : 1); }

void HostedService::stopReadinessChecks() {
  std::thread checks;
  {
    std::lock_guard lock(checksMu_);
    checksStopped_ = true;
    checks = std::move(checks_);
  }
  checksWake_.notify_all();
  if (checks.joinable()) checks.join();
}

std::optional<std::string> HostedService::NotReady() { return std::nullopt; }

void HostedService::SetRouter(Router router, ServerLimits limits, std::optional<TLSFiles> tls) {
  const Handler notAllowed = [](const Request&) { return Response::Text(405, "Method Not Allowed\n"); };
  const Handler scrape = [registry = metrics_.get()](const Request&) {
    return Response::Text(200, registry->Render(), std::string(metrics::kContentType));
  };
  const Handler ready = [this](const Request&) {
    if (auto reason = NotReady()) {
      ready_->Set(0);
      return Response::JSON(503, Json{{"status", "not ready"}, {"reason", *reason}});
    }
    ready_->Set(1);
    return Response::JSON(200, Json{{"status", "ready"}});
  };
  auto& requests = metrics_->AddCounter("velmaro_http_requests_total", "HTTP requests answered, by route and status.",
                                        {"route", "status"});
  // /ready may try a login at the peer.
  router.Exact("/metrics", Runs::Inline, ByMethod({{"GET", scrape}}, notAllowed))
      .Exact("/ready", Runs::OnPool, ByMethod({{"GET", ready}}, notAllowed))
      .Observe([&requests, owner = nextObserverId.fetch_add(1, std::memory_order_relaxed)](
                   std::string_view route, const Request&, const Response& reply) {
        // Runs on every request, for a handful of route and status pairs:
        // each thread keeps the series it found, so a request takes no lock.
        // Entries are keyed by the observer too (an id never reused), so a
        // service made after another one was destroyed never sees its series.
        static PerThread<std::vector<SeriesSeen> > perThread;
        std::vector<SeriesSeen>& seen = perThread.Get();
        for (const auto& s : seen) {
          if (s.owner == owner && s.status == reply.status && s.route == route) {
            s.counter->Inc();
            return;
          }
        }
        metrics::Labels labels(2);
        labels[0].assign(route);
        std::array<char, 16> status{};
        labels[1].assign(status.data(), std::to_chars(status.data(), status.data() + status.size(), reply.status).ptr);
        auto& counter = requests.With(labels);
        if (seen.size() >= kSeriesSeenPerThread) seen.clear();
        seen.push_back(
            SeriesSeen{.owner = owner, .status = reply.status, .route = std::move(labels[0]), .counter = &counter});
        counter.Inc();
      });
  router_ = std::make_shared<const Router>(std::move(router));
  server_ = std::make_unique<HttpServer>(router_, limits, std::move(tls));
}

Result<void> HostedService::Listen() {
  PrintLine("[" + name_ + "] Starting on " + listen_);
  return server_->Listen(listen_);
}

Result<void> HostedService::Serve() {
  {
    std::lock_guard lock(checksMu_);
    if (!checksStopped_) {
      checks_ = std::thread([this] {
        std::unique_lock held(checksMu_);
        while (!checksWake_.wait_for(held, kReadinessEvery, [this] { return checksStopped_; })) {
          held.unlock();
          checkReady();
          held.lock();
        }
      });
    }
  }
  return server_->Serve();
}

void HostedService::Stop(std::chrono::steady_clock::time_point deadline) {
  // No check runs while the background work ends.
  stopReadinessChecks();
  Quiesce();
  const auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (std::size_t unanswered = server_->Shutdown(std::max(grace, std::chrono::milliseconds(0))); unanswered > 0) {
    Logf("[{}] Stopped with {} requests unanswered", name_, unanswered);
  }
  Drain(deadline);
}

void HostedService::Drain(std::chrono::steady_clock::time_point) {}

void HostedService::Quiesce() {}

Result<void> HostedService::ReloadTLS(const TLSFiles& files) { return server_->ReloadTLS(files); }

}  // namespace velmaro::common
