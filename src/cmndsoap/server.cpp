#include "cmndsoap/server.h"

#include <memory>
#include <string_view>

#include "cmndsoap/handlers.h"
#include "cmndsoap/htng_receiver.h"
#include "cmndsoap/room_state.h"
#include "cmndsoap/room_status.h"
#include "common/log.h"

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

  common::Router router;
  router.Exact("/cmnd-api.php", [conf, store](const common::Request& r) { return handleAPI(r, *conf, *store); })
      .Exact("/cmnd-room-status.php",
             [conf, store](const common::Request& r) { return handleRoomStatus(r, *conf, *store); })
      .Exact("/htng-receiver.php", [conf](const common::Request& r) { return handleHTNG(r, *conf); })
      .CatchAll(handlePage);
  return router;
}

void Start(const config::Config& cfg, std::latch& wg) {
  common::PrintLine(fmt::format("[cmnd-soap] Starting on {}", cfg.CMNDSoap.Listen));
  common::ListenAndServe(cfg.CMNDSoap.Listen,
                         [router = NewRouter(cfg)](const common::Request& r) { return router.Dispatch(r); });
  wg.count_down();
}

}  // namespace velmaro::cmndsoap
