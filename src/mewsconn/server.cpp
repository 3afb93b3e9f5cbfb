#include "mewsconn/server.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "common/log.h"
#include "mewsconn/room_status.h"
#include "mewsconn/webhook.h"

namespace velmaro::mewsconn {

// The room-status dashboard, embedded from dashboard.html at build time.
extern const std::string_view kDashboardPage;

namespace {

using common::Handler;
using common::Json;
using common::Request;
using common::Response;

// Cross-origin headers on every reply of a wrapped route; a preflight
// (OPTIONS) is answered here, so it never needs the API key.
Handler corsMiddleware(Handler next) {
  return [next = std::move(next)](const Request& r) {
    Response reply = r.method == "OPTIONS" ? Response{} : next(r);
    reply.SetHeader("Access-Control-Allow-Origin", "*");
    reply.SetHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    reply.SetHeader("Access-Control-Allow-Headers", "Content-Type, X-API-Key");
    return reply;
  };
}

// 401 {"error": "Invalid or missing API key"} unless the request's X-API-Key
// matches the configured key; an empty configured key refuses everything.
Handler requireAPIKey(std::string apiKey, Handler next) {
  return [apiKey = std::move(apiKey), next = std::move(next)](const Request& r) {
    if (r.method != "OPTIONS" && !SecretMatches(r.Header("X-API-Key").value_or(""), apiKey)) {
      return errorReply(401, "Invalid or missing API key");
    }
    return next(r);
  };
}

Response handleHealth(const Request&) {
  return writeJSON(200,
                   Json{{"status", "healthy"}, {"service", "mews-guest-integration"}, {"timestamp", common::NowUTC()}});
}

// "/" is the dashboard whatever the method; every unclaimed path is a 404.
Response handleDashboard(const Request& r) {
  if (r.path != "/") return Response::NotFound();
  return Response::Text(200, std::string(kDashboardPage), "text/html; charset=utf-8");
}

Response handleRoomsStatusMethod(const Request& r, Services& s) {
  if (r.method != "GET") return errorReply(405, "method not allowed");
  return handleRoomStatus(r, s);
}

}  // namespace

common::Router NewRouter(Services& s) {
  using Fn = Response (*)(const Request&, Services&);
  auto bind = [&s](Fn fn) -> Handler { return [&s, fn](const Request& r) { return fn(r, s); }; };
  Handler hotelName = [&s](const Request&) { return writeJSON(200, Json{{"hotel_name", s.hotelName}}); };

  common::Router router;
  // The table is read as the service's map, so it keeps its columns.
  // clang-format off
  // path                                    wrappers, outermost first             handler
  router.Exact("/health",               corsMiddleware(                              handleHealth))
        .Exact("/webhook/mews",         corsMiddleware(                              bind(handleMewsWebhook)))  // POST; checks Token
        .Exact("/api/rooms/status",     corsMiddleware(requireAPIKey(s.cfg.Mewsconn.APIKey, bind(handleRoomsStatusMethod))))  // GET
        .Exact("/internal/hotel-name",                                               hotelName)  // the check-in admin's
        .CatchAll(                      corsMiddleware(                              handleDashboard));  // "/" only, else 404
  // clang-format on
  return router;
}

void Start(const config::Config& cfg, std::latch& wg) {
  // The router and the reconciler refer to the services, which live while
  // this frame serves.
  auto services = NewServices(cfg);
  const auto& m = cfg.Mewsconn;
  common::Logf("[mewsconn] Mews Platform: {}", m.MewsPlatformAddress);
  common::Logf("[mewsconn] Client Token configured: {}", !m.MewsClientToken.empty());
  common::Logf("[mewsconn] Access Token configured: {}", !m.MewsAccessToken.empty());
  common::Logf("[mewsconn] Webhook secret configured: {}", !m.MewsWebhookSecret.empty());

  std::unique_ptr<BackgroundReconciler> reconciler;
  if (m.ReconcileIntervalSeconds > 0) {
    common::Logf("[mewsconn] Background reconciliation every {} seconds", m.ReconcileIntervalSeconds);
    // A year at most: a wait much longer than that would overflow the clock.
    const auto interval = std::min<int64_t>(m.ReconcileIntervalSeconds, int64_t{366} * 24 * 3600);
    reconciler = std::make_unique<BackgroundReconciler>(*services, std::chrono::seconds(interval));
  } else {
    common::LogLine("[mewsconn] Background reconciliation off");
  }

  common::PrintLine("[mewsconn] Starting on " + m.Listen);
  common::ListenAndServe(m.Listen, [router = NewRouter(*services)](const Request& r) { return router.Dispatch(r); });
  wg.count_down();
}

}  // namespace velmaro::mewsconn
