#include "cmndsoap/server.h"

#include <memory>
#include <string_view>

#include "cmndsoap/handlers.h"
#include "cmndsoap/htng_receiver.h"
#include "cmndsoap/room_state.h"
#include "cmndsoap/room_status.h"
#include "common/log.h"
#include "common/route_wrappers.h"

#include <fmt/format.h>

namespace velmaro::cmndsoap {

// The admin panel, embedded from admin_page.html at build time.
extern const std::string_view adminHTML;

namespace {

// The catch-all: the page lives at "/" and "/index.html" only.
common::Response handlePage(const common::Request& request) {
  if (request.path != "/" && request.path != "/index.html") return common::Response::NotFound();
  return common::Response::Text(200, std::string(adminHTML), "text/html; charset=utf-8");
}

}  // namespace

common::Router NewRouter(const config::Config& cfg) {
  // The router keeps its own copy of the configuration, so it may outlive
  // the caller's; the store is the one shared by every request.
  auto conf = std::make_shared<const config::Config>(cfg);
  std::shared_ptr<RoomStateStore> store = NewRoomStateStore(conf->StateFilePath());

  // Both JSON APIs answer any method; OPTIONS gets the preflight answer.
  auto cors = [](common::Handler h) {
    return common::WithCORS({.allowMethods = "POST, OPTIONS",
                             .allowHeaders = "Content-Type",
                             .listsOnEveryReply = false,
                             .preflightContentType = "application/json"},
                            std::move(h));
  };

  common::Router router;
  // A browser page of another origin is refused before any route, in the
  // action API's envelope.
  router.Before(common::RequireAllowedOrigin(
      {conf->CMNDSoap.Listen, conf->CMNDSoap.AllowedOrigins},
      common::Response::JSON(403, common::Json{{"success", false}, {"error", "Origin not allowed"}})));
  common::Handler api = [conf, store](const common::Request& r) { return handleAPI(r, *conf, *store); };
  common::Handler roomStatus = [conf, store](const common::Request& r) { return handleRoomStatus(r, *conf, *store); };
  common::Handler htng = [conf](const common::Request& r) { return handleHTNG(r, *conf); };
  // Every route takes every method.
  // clang-format off
  // path                                  wrappers  handler
  router.Exact("/cmnd-api.php",            cors(api))         // OPTIONS: the preflight answer
        .Exact("/cmnd-room-status.php",    cors(roomStatus))  // OPTIONS: the preflight answer
        .Exact("/htng-receiver.php",            htng)
        .CatchAll(                              handlePage);  // "/" and "/index.html", else 404
  // clang-format on
  return router;
}

void Start(const config::Config& cfg, std::latch& wg) {
  common::PrintLine(fmt::format("[cmnd-soap] Starting on {}", cfg.CMNDSoap.Listen));
  common::ListenAndServe(cfg.CMNDSoap.Listen,
                         [router = NewRouter(cfg)](const common::Request& r) { return router.Dispatch(r); });
  wg.count_down();
}

}  // namespace velmaro::cmndsoap
