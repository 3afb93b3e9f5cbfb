#include "mewsconn/server.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "common/log.h"
#include "common/route_wrappers.h"
#include "common/router.h"
#include "contracts/room_mapping.h"
#include "mewsconn/reconciliation.h"
#include "mewsconn/relay_fetcher.h"
#include "mewsconn/room_status.h"
#include "mewsconn/webhook.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velmaro::mewsconn {

// The room-status dashboard, embedded from dashboard.html at build time.
extern const std::string_view kDashboardPage;

namespace {

using common::Handler;
using common::Json;
using common::Request;
using common::Response;
using common::Runs;

Response handleHealth(const Request&) {
  return writeJSON(200,
                   Json{{"status", "healthy"}, {"service", "mews-guest-integration"}, {"timestamp", common::NowUTC()}});
}

// "/" is the dashboard whatever the method; every unclaimed path is a 404.
Response handleDashboard(const Request& r) {
  if (r.path != "/") return Response::NotFound();
  return Response::Text(200, std::string(kDashboardPage), "text/html; charset=utf-8");
}

}  // namespace

common::Router NewRouter(Services& s) {
  using Fn = Response (*)(const Request&, Services&);
  auto bind = [&s](Fn fn) -> Handler { return [&s, fn](const Request& r) { return fn(r, s); }; };
  // The three CORS headers on every reply of a wrapped route; a preflight is
  // answered by the wrapper, so it never needs the API key.
  auto cors = [](Handler h) {
    return common::WithCORS({.allowMethods = "GET, POST, OPTIONS",
                             .allowHeaders = "Content-Type, X-API-Key",
                             .listsOnEveryReply = true,
                             .preflightContentType = ""},
                            std::move(h));
  };
  auto guard = [&s](Handler h) { return common::RequireAPIKey(s.cfg.Mewsconn.APIKey, std::move(h)); };
  const Handler notAllowed = [](const Request&) { return errorReply(405, "method not allowed"); };
  auto only = [&](const char* method, Handler h) { return common::ByMethod({{method, std::move(h)}}, notAllowed); };
  const Handler hotelName = [&s](const Request&) { return writeJSON(200, Json(contracts::HotelName{s.hotelName})); };
  const Handler mewsWebhook = [intake = WebhookIntake::Of(s)](const Request& r) {
    return handleMewsWebhook(r, intake);
  };

  common::Router router;
  // A browser page of another origin is refused before any route; Mews's
  // webhooks and the check-in admin send no Origin and pass.
  router.Before(common::RequireAllowedOrigin({s.cfg.Mewsconn.Listen, s.cfg.Mewsconn.AllowedOrigins},
                                             errorReply(403, "Origin not allowed")));
  // The table is read as the service's map, so it keeps its columns.
  // clang-format off
  // path                                 runs          wrappers, outermost first   methods and handlers
  router.Exact("/health",               Runs::Inline, cors(                       handleHealth))                        // any method
        .Exact("/webhook/mews",         Runs::Inline, cors(                       only("POST", mewsWebhook)))               // checks Token, queues
        .Exact("/api/rooms/status",     Runs::OnPool, cors(guard(                 only("GET", bind(handleRoomStatus)))))  // runs a reconciliation: forwards what changed
        .Exact("/internal/hotel-name",  Runs::Inline,                             hotelName)                            // any method, no CORS
        .CatchAll(                      Runs::Inline, cors(                       handleDashboard));                    // "/" only, else 404
  // clang-format on
  return router;
}

namespace {

class Service : public common::HostedService {
 public:
  explicit Service(const config::Config& cfg)
      : HostedService("mewsconn", cfg.Mewsconn.Listen), metrics_(Metrics()), services_(NewServices(cfg, &metrics_)) {
    Metrics().OnCollect([this] {
      metrics_.queued.Set(static_cast<double>(services_->webhookQueue->Pending()));
      common::Locked lock(*services_->state);
      metrics_.tracked.Set(static_cast<double>(services_->state->Len()));
    });
    const auto& m = cfg.Mewsconn;
    common::Logf("[mewsconn] Mews Platform: {}", m.MewsPlatformAddress);
    common::Logf("[mewsconn] Client Token configured: {}", !m.MewsClientToken.empty());
    common::Logf("[mewsconn] Access Token configured: {}", !m.MewsAccessToken.empty());
    common::Logf("[mewsconn] Webhook secret configured: {}", !m.MewsWebhookSecret.empty());
    if (m.MewsWebhookSecret.empty()) {
      common::LogLine(
          "[mewsconn] WARNING: mews_webhook_secret is empty: anyone who reaches /webhook/mews can post to it; set it "
          "and register the address with ?Token=<secret> at Mews");
    }
    if (!services_->mews->Configured()) {
      common::LogLine("[mewsconn] Background reconciliation waits for the Mews tokens");
    } else if (m.ReconcileIntervalSeconds > 0) {
      common::Logf("[mewsconn] Background reconciliation every {} seconds", m.ReconcileIntervalSeconds);
      // A year at most: a wait much longer than that would overflow the clock.
      const auto interval = std::min<int64_t>(m.ReconcileIntervalSeconds, int64_t{366} * 24 * 3600);
      reconciler_ = std::make_unique<BackgroundReconciler>(*services_, std::chrono::seconds(interval));
    } else {
      common::LogLine("[mewsconn] Background reconciliation off");
    }
    if (const auto& relay = m.WebhookRelay; !relay.Address.empty()) {
      common::Logf("[mewsconn] Webhooks fetched from the hotel group's relay at {} (key set)", relay.Address);
      fetcher_ = std::make_unique<RelayFetcher>(*services_);
    }
    // One I/O thread: the requests answered where they were read are quick;
    // the rest run on the handler pool.
    SetRouter(NewRouter(*services_), common::ServerLimits{.ioThreads = 1});
  }

 protected:
  // Working means reading Mews: the last exchange with it succeeded.
  std::optional<std::string> NotReady() override {
    if (!services_->mews->Configured()) return NotConfiguredReason();
    if (auto failure = services_->mews->LastFailure()) return "the last Mews request failed: " + *failure;
    if (auto failure = fetcher_ ? fetcher_->LastFailure() : std::nullopt) {
      return "the last webhook relay exchange failed: " + *failure;
    }
    return std::nullopt;
  }

  void Drain(std::chrono::steady_clock::time_point deadline) override {
    // No more webhooks from the relay; what was fetched is queued already.
    fetcher_.reset();
    // A run under way finishes first; no new one starts.
    reconciler_.reset();
    auto left = services_->webhookQueue->Drain(deadline);
    if (!left.empty()) {
      // The first ids name the problem; a full queue would make a line of
      // hundreds of kilobytes.
      constexpr std::size_t kNamed = 50;
      const std::size_t named = std::min(left.size(), kNamed);
      common::Logf(
          "[mewsconn] Stopped before looking at {} reservations named by webhooks; the next reconciliation covers "
          "them: {}{}",
          left.size(), common::EscapeForLog(fmt::format("{}", fmt::join(left.begin(), left.begin() + named, ", "))),
          left.size() > named ? fmt::format(" and {} more", left.size() - named) : "");
    }
    // Waits for a batch still under way; each delivered step was recorded.
    services_->webhookQueue.reset();
    common::Locked lock(*services_->state);
    services_->state->Save();  // logs its own failure
  }

 private:
  ConnectorMetrics metrics_;
  std::unique_ptr<Services> services_;  // the router and the reconciler refer to them
  std::unique_ptr<BackgroundReconciler> reconciler_;
  std::unique_ptr<RelayFetcher> fetcher_;  // set when webhooks come through a hotel group's relay
};

}  // namespace

std::unique_ptr<common::HostedService> NewService(const config::Config& cfg) { return std::make_unique<Service>(cfg); }

}  // namespace velmaro::mewsconn
