#include "checkinadmin/server.h"

#include <string_view>
#include <utility>

#include "checkinadmin/activity_api.h"
#include "checkinadmin/mapping_api.h"
#include "checkinadmin/webhooks.h"
#include "common/log.h"

namespace velmaro::checkinadmin {

// The dashboard page, embedded from dashboard.html at build time.
extern const std::string_view kDashboardPage;

namespace {

using common::Handler;
using common::Json;
using common::Request;
using common::Response;

constexpr std::string_view kMappingsPrefix = "/api/mappings/";
constexpr std::string_view kActivityPrefix = "/api/activity/";
constexpr std::string_view kRetrySuffix = "/retry";

Response handleHealth(const Request&) { return writeJSON(200, Json{{"status", "healthy"}}); }

Response handleGetStatus(const Request&, Services& s) {
  const Json metadata = s.mappings->GetMetadata();
  return writeJSON(200, Json{{"cmnd", s.client->GetStatus()},
                             {"activity", s.activity->GetStatistics()},
                             {"mappings",
                              {{"count", s.mappings->GetAllMappings().size()},
                               {"updated_at", common::GetString(metadata, "updated_at", "")}}}});
}

// The start-up name, or a fresh lookup while that is empty (not remembered:
// the connector may simply not have been up yet).
Response handleHotelName(const Request&, Services& s) {
  std::string name = s.hotelName.empty() ? s.connector->FetchHotelName() : s.hotelName;
  return writeJSON(200, Json{{"hotel_name", std::move(name)}});
}

// "/" is the dashboard whatever the method; every unclaimed path is a 404.
Response handleRoot(const Request& r) {
  if (r.path != "/") return Response::NotFound();
  return Response::Text(200, std::string(kDashboardPage), "text/html; charset=utf-8");
}

std::string restAfter(const Request& r, std::string_view prefix) {
  return r.path.size() > prefix.size() ? r.path.substr(prefix.size()) : std::string();
}

// "/api/mappings/<room>": the room is the rest of the path, slashes included.
Response mappingSubtree(const Request& r, Services& s) {
  const std::string room = restAfter(r, kMappingsPrefix);
  if (room.empty()) return Response{};
  if (r.method == "GET") return handleGetMapping(room, s);
  if (r.method == "DELETE") return handleDeleteMapping(room, s);
  return methodNotAllowed();
}

// "/api/activity/<id>" (GET) and "/api/activity/<id>/retry" (POST).
Response activitySubtree(const Request& r, Services& s) {
  const std::string rest = restAfter(r, kActivityPrefix);
  if (rest.empty()) return Response{};
  if (rest.ends_with(kRetrySuffix)) {
    if (r.method != "POST") return methodNotAllowed();
    return handleRetryActivity(rest.substr(0, rest.size() - kRetrySuffix.size()), s);
  }
  if (r.method != "GET") return methodNotAllowed();
  return handleGetActivityEvent(rest, s);
}

}  // namespace

std::unique_ptr<Services> NewServices(const config::Config& cfg) {
  auto s = std::make_unique<Services>();
  s->cfg = cfg;
  s->mappings = NewRoomMapping(cfg.MappingsFile());
  s->connector = std::make_unique<ConnectorClient>(cfg.CheckinAdminMewsconnURL);
  s->hotelName = s->connector->FetchHotelName();
  if (!s->hotelName.empty()) common::Logf("[checkin-admin] Hotel name: {}", s->hotelName);
  s->activity = NewActivityLog(cfg.ActivityFile());
  s->client =
      std::make_unique<CMNDClient>(cfg.CheckinAdminCMNDApiURL, cfg.CMNDSoap.CMNDUsername, cfg.CMNDSoap.CMNDPassword);
  return s;
}

common::Router NewRouter(Services& s) {
  using Fn = Response (*)(const Request&, Services&);
  auto bind = [&s](Fn fn) -> Handler { return [&s, fn](const Request& r) { return fn(r, s); }; };
  auto guard = [&s](Handler h) { return requireKey(s.cfg.CheckinAdmin.APIKey, std::move(h)); };
  const Handler notAllowed = [](const Request&) { return methodNotAllowed(); };
  auto only = [&](const char* method, Fn fn) { return common::ByMethod({{method, bind(fn)}}, notAllowed); };

  common::Router router;
  // The table is read as the service's map, so it keeps its columns.
  // clang-format off
  // path                                   guard  methods and handlers
  router.Exact("/health",                         handleHealth)
        .Exact("/webhook/checkin",          guard(only("POST", handleWebhookCheckin)))
        .Exact("/webhook/checkout",         guard(only("POST", handleWebhookCheckout)))
        .Exact("/api/hotel-name",           guard(bind(handleHotelName)))
        .Exact("/api/mappings/import",      guard(only("POST", handleImportMappings)))
        .Exact("/api/mappings/export",      guard(only("GET", handleExportMappings)))
        .Exact("/api/mappings",             guard(common::ByMethod({{"GET", bind(handleGetMappings)},
                                                                    {"POST", bind(handleCreateMapping)}},
                                                                   notAllowed)))
        .Subtree(std::string(kMappingsPrefix), guard(bind(mappingSubtree)))    // GET, DELETE
        .Exact("/api/activity/statistics",  guard(only("GET", handleGetStatistics)))
        .Exact("/api/activity/cleanup",     guard(only("POST", handleCleanupActivity)))
        .Exact("/api/activity",             guard(only("GET", handleGetActivity)))
        .Subtree(std::string(kActivityPrefix), guard(bind(activitySubtree)))   // GET <id>, POST <id>/retry
        .Exact("/api/status",               guard(only("GET", handleGetStatus)))
        .Exact("/api/manual/checkin",       guard(bind(handleManualCheckin)))   // checks POST itself
        .Exact("/api/manual/checkout",      guard(bind(handleManualCheckout)))  // checks POST itself
        .CatchAll(handleRoot);                                                  // "/" only, else 404
  // clang-format on
  return router;
}

void Start(const config::Config& cfg, std::latch& wg) {
  // The router refers to the services, which live while this frame serves.
  auto services = NewServices(cfg);
  common::PrintLine("[checkin-admin] Starting on " + cfg.CheckinAdmin.Listen);
  if (cfg.CheckinAdmin.Debug) common::PrintLine("[checkin-admin] Debug mode enabled");
  common::ListenAndServe(cfg.CheckinAdmin.Listen,
                         [router = NewRouter(*services)](const Request& r) { return router.Dispatch(r); });
  wg.count_down();
}

}  // namespace velmaro::checkinadmin
