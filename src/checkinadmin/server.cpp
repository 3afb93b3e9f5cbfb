#include "checkinadmin/server.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "checkinadmin/activity_api.h"
#include "checkinadmin/mapping_api.h"
#include "checkinadmin/webhooks.h"
#include "common/files.h"
#include "common/log.h"
#include "common/route_wrappers.h"

namespace velmaro::checkinadmin {

// The dashboard page, embedded from dashboard.html at build time.
extern const std::string_view kDashboardPage;

namespace {

using common::Handler;
using common::Json;
using common::Request;
using common::Response;
using common::Runs;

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

// A subtree with nothing after its prefix answers an empty 200, whatever the
// method.
Handler emptyWithoutRest(std::string_view prefix, Handler next) {
  return [prefix, next = std::move(next)](const Request& r) {
    if (restAfter(r, prefix).empty()) return Response{};
    return next(r);
  };
}

// "/api/activity/<id>/retry" goes to `retry`, any other "/api/activity/<id>"
// to `event`.
Handler retryOrEvent(Handler retry, Handler event) {
  return [retry = std::move(retry), event = std::move(event)](const Request& r) {
    return restAfter(r, kActivityPrefix).ends_with(kRetrySuffix) ? retry(r) : event(r);
  };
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
  using BodyFn = Response (*)(const Json&, Services&);
  using NameFn = Response (*)(const std::string&, Services&);
  auto bind = [&s](Fn fn) -> Handler { return [&s, fn](const Request& r) { return fn(r, s); }; };
  auto guard = [&s](Handler h) { return common::RequireAPIKey(s.cfg.CheckinAdmin.APIKey, std::move(h)); };
  const Handler notAllowed = [](const Request&) { return methodNotAllowed(); };
  auto only = [&](const char* method, Handler h) { return common::ByMethod({{method, std::move(h)}}, notAllowed); };
  // POST only, the body one JSON object, else 405 / 400 "No JSON payload".
  auto jsonPost = [&s](BodyFn fn) {
    return common::JSONPost([&s, fn](const Request&, const Json& body) { return fn(body, s); },
                            {methodNotAllowed(), errorReply(400, "No JSON payload")});
  };
  // The name is the rest of the path after the prefix (without the suffix).
  auto named = [&s](std::string_view prefix, std::string_view suffix, NameFn fn) -> Handler {
    return [&s, prefix, suffix, fn](const Request& r) {
      std::string rest = restAfter(r, prefix);
      return fn(rest.substr(0, rest.size() - suffix.size()), s);
    };
  };
  auto room = [&](NameFn fn) { return named(kMappingsPrefix, "", fn); };
  auto event = [&](NameFn fn) { return named(kActivityPrefix, "", fn); };
  auto retried = [&](NameFn fn) { return named(kActivityPrefix, kRetrySuffix, fn); };

  common::Router router;
  // A browser page of another origin is refused before any route.
  router.Before(common::RequireAllowedOrigin({s.cfg.CheckinAdmin.Listen, s.cfg.CheckinAdmin.AllowedOrigins},
                                             errorReply(403, "Origin not allowed")));
  // The table is read as the service's map, so it keeps its columns.
  // clang-format off
  // Only fixed replies run where the request was read: the rest call the
  // gateway or the connector, or wait on a store that writes to disk.
  // path                                   runs          guard  methods and handlers
  router.Exact("/health",                   Runs::Inline,       handleHealth)                                   // any method
        .Exact("/webhook/checkin",          Runs::OnPool, guard(jsonPost(handleWebhookCheckin)))
        .Exact("/webhook/checkout",         Runs::OnPool, guard(jsonPost(handleWebhookCheckout)))
        .Exact("/api/hotel-name",           Runs::OnPool, guard(bind(handleHotelName)))                         // any method
        .Exact("/api/mappings/import",      Runs::OnPool, guard(jsonPost(handleImportMappings)))
        .Exact("/api/mappings/export",      Runs::OnPool, guard(only("GET", bind(handleExportMappings))))
        .Exact("/api/mappings",             Runs::OnPool, guard(common::ByMethod({{"GET", bind(handleGetMappings)},
                                                                                  {"POST", jsonPost(handleCreateMapping)}},
                                                                                 notAllowed)))
        .Subtree(std::string(kMappingsPrefix),
                                            Runs::OnPool, guard(emptyWithoutRest(kMappingsPrefix,
                                                                common::ByMethod({{"GET", room(handleGetMapping)},
                                                                                  {"DELETE", room(handleDeleteMapping)}},
                                                                                 notAllowed))))
        .Exact("/api/activity/statistics",  Runs::OnPool, guard(only("GET", bind(handleGetStatistics))))
        .Exact("/api/activity/cleanup",     Runs::OnPool, guard(only("POST", bind(handleCleanupActivity))))
        .Exact("/api/activity",             Runs::OnPool, guard(only("GET", bind(handleGetActivity))))
        .Subtree(std::string(kActivityPrefix),
                                            Runs::OnPool, guard(emptyWithoutRest(kActivityPrefix,
                                                                retryOrEvent(only("POST", retried(handleRetryActivity)),
                                                                             only("GET", event(handleGetActivityEvent))))))
        .Exact("/api/status",               Runs::OnPool, guard(only("GET", bind(handleGetStatus))))
        .Exact("/api/manual/checkin",       Runs::OnPool, guard(jsonPost(handleManualCheckin)))
        .Exact("/api/manual/checkout",      Runs::OnPool, guard(jsonPost(handleManualCheckout)))
        .CatchAll(                          Runs::Inline,       handleRoot);                                    // "/" only, else 404, any method
  // clang-format on
  return router;
}

namespace {

class Service : public common::HostedService {
 public:
  explicit Service(const config::Config& cfg)
      : HostedService("checkin-admin", cfg.CheckinAdmin.Listen), services_(NewServices(cfg)) {
    if (cfg.CheckinAdmin.Debug) common::PrintLine("[checkin-admin] Debug mode enabled");
    auto& events = Metrics().AddGauge("velmaro_checkin_activity_events",
                                      "Events in the activity log by status (success, failed, pending).", {"status"});
    Metrics().OnCollect([this, &events] {
      const Json stats = services_->activity->GetStatistics();
      for (const char* status : {"success", "failed", "pending"}) {
        events.With({status}).Set(common::GetFloat(stats, status, 0));
      }
    });
    // One I/O thread: the requests answered where they were read are quick;
    // the rest run on the handler pool.
    SetRouter(NewRouter(*services_), common::ServerLimits{.ioThreads = 1});
  }

 protected:
  // Its work is recording: the data directory must take a new file.
  std::optional<std::string> NotReady() override {
    const std::string probe = common::JoinPath(services_->cfg.DataDir, ".ready-probe");
    if (auto written = common::WriteFileAtomic(probe, "ready\n"); !written) {
      return "cannot write to the data directory: " + written.error().message;
    }
    std::error_code ignored;
    std::filesystem::remove(probe, ignored);
    return std::nullopt;
  }

 private:
  std::unique_ptr<Services> services_;  // the router refers to them
};

}  // namespace

std::unique_ptr<common::HostedService> NewService(const config::Config& cfg) { return std::make_unique<Service>(cfg); }

}  // namespace velmaro::checkinadmin
