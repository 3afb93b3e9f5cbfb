#include "common/hosted_service.h"

#include <array>
#include <charconv>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "common/version.h"

namespace velmaro::common {

HostedService::HostedService(std::string name, std::string listen)
    : name_(std::move(name)), listen_(std::move(listen)), metrics_(std::make_unique<metrics::Registry>()) {
  metrics::AddProcessMetrics(*metrics_, kVersion, kCommit);
}

HostedService::~HostedService() = default;

std::optional<std::string> HostedService::NotReady() { return std::nullopt; }

void HostedService::SetRouter(Router router, ServerLimits limits, std::optional<TLSFiles> tls) {
  const Handler notAllowed = [](const Request&) { return Response::Text(405, "Method Not Allowed\n"); };
  const Handler scrape = [registry = metrics_.get()](const Request&) {
    return Response::Text(200, registry->Render(), std::string(metrics::kContentType));
  };
  const Handler ready = [this](const Request&) {
    if (auto reason = NotReady()) {
      return Response::JSON(503, Json{{"status", "not ready"}, {"reason", *reason}});
    }
    return Response::JSON(200, Json{{"status", "ready"}});
  };
  auto& requests = metrics_->AddCounter("velmaro_http_requests_total", "HTTP requests answered, by route and status.",
                                        {"route", "status"});
  // /ready may try a login at the peer.
  router.Exact("/metrics", Runs::Inline, ByMethod({{"GET", scrape}}, notAllowed))
      .Exact("/ready", Runs::OnPool, ByMethod({{"GET", ready}}, notAllowed))
      .Observe([&requests](std::string_view route, const Request&, const Response& reply) {
        // Runs on every request: the label values go into strings the
        // thread keeps, so finding the series allocates nothing.
        thread_local metrics::Labels labels(2);
        labels[0].assign(route);
        std::array<char, 16> status{};
        labels[1].assign(status.data(), std::to_chars(status.data(), status.data() + status.size(), reply.status).ptr);
        requests.With(labels).Inc();
      });
  router_ = std::make_shared<const Router>(std::move(router));
  server_ = std::make_unique<HttpServer>(router_, limits, std::move(tls));
}

Result<void> HostedService::Listen() {
  PrintLine("[" + name_ + "] Starting on " + listen_);
  return server_->Listen(listen_);
}

Result<void> HostedService::Serve() { return server_->Serve(); }

void HostedService::Stop(std::chrono::steady_clock::time_point deadline) {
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
