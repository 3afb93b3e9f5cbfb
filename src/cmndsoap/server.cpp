#include "cmndsoap/server.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cmndsoap/cas.h"
#include "cmndsoap/handlers.h"
#include "cmndsoap/htng_receiver.h"
#include "cmndsoap/room_state.h"
#include "cmndsoap/room_status.h"
#include "common/json.h"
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

common::Router NewRouter(const config::Config& cfg, CMNDWatch* watch) {
  using common::Runs;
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

  // Actions that call CMND wait on the pool; get_config, a refusal and the
  // preflight answer at once.
  const common::Placement byAction([](const common::Request& r) {
    if (r.method == "OPTIONS") return Runs::Inline;
    return RequestCallsCMND(r) ? Runs::OnPool : Runs::Inline;
  });

  common::Router router;
  // A browser page of another origin is refused before any route, in the
  // action API's envelope.
  router.Before(common::RequireAllowedOrigin(
      {conf->CMNDSoap.Listen, conf->CMNDSoap.AllowedOrigins},
      common::Response::JSON(403, common::Json{{"success", false}, {"error", "Origin not allowed"}})));
  auto getConfig = std::make_shared<const common::Response>(GetConfigReply(*conf));
  common::Handler api = [conf, store, watch, getConfig](const common::Request& r) {
    return handleAPI(r, *conf, *store, watch, getConfig.get());
  };
  common::Handler roomStatus = [conf, store](const common::Request& r) { return handleRoomStatus(r, *conf, *store); };
  common::Handler htng = [conf](const common::Request& r) { return handleHTNG(r, *conf); };
  // Every route takes every method.
  // clang-format off
  // path                                  runs          wrappers  handler
  router.Exact("/cmnd-api.php",            byAction,     cors(api))         // OPTIONS: the preflight answer
        .Exact("/cmnd-room-status.php",    Runs::OnPool, cors(roomStatus))  // OPTIONS: the preflight answer
        .Exact("/htng-receiver.php",       Runs::Inline,      htng)         // appends to its log
        .CatchAll(                         Runs::Inline,      handlePage);  // "/" and "/index.html", else 404
  // clang-format on
  return router;
}

namespace {

// How recent an answer from CMND must be to count as working, and how often
// /ready may try a login of its own when there is none.
constexpr auto kReachedWindow = std::chrono::minutes(5);
constexpr auto kLoginRetry = std::chrono::seconds(30);

class Service : public common::HostedService {
 public:
  explicit Service(const config::Config& cfg)
      : HostedService("cmnd-soap", cfg.CMNDSoap.Listen), cfg_(cfg), watch_(Metrics()) {
    SetRouter(NewRouter(cfg, &watch_), common::ServerLimits{.ioThreads = 1});
    if (cfg.CMNDSoap.CMNDPassword.empty()) {
      common::LogLine(
          "[cmnd-soap] Not configured: cmnd_soap.cmnd_password is empty; /ready makes no CAS login until it is set "
          "(actions that bring their own credentials still reach CMND)");
    }
  }

 protected:
  // Working means CMND takes the configured login: it answered an action
  // lately, or a login tried now (at most every 30 s; probes in between get
  // the last answer) works.
  std::optional<std::string> NotReady() override {
    if (cfg_.CMNDSoap.CMNDPassword.empty()) return "not configured: set cmnd_soap.cmnd_password";
    if (watch_.ReachedWithin(kReachedWindow)) return std::nullopt;
    std::lock_guard lock(loginMu_);
    const auto now = std::chrono::steady_clock::now();
    if (tried_ && now - lastLogin_ < kLoginRetry) return loginFailure_;
    tried_ = true;
    lastLogin_ = now;
    const auto& soap = cfg_.CMNDSoap;
    CASAuth cas = NewCASAuth(soap.CMNDUsername, soap.CMNDPassword, CASServerOf(cfg_), CMNDClientOptions(cfg_));
    if (auto tgt = cas.GetTGT(); !tgt) {
      loginFailure_ = "CMND login failed: " + tgt.error().message;
      watch_.LogFailure("login " + tgt.error().message, "[cmnd-soap] " + common::EscapeForLog(*loginFailure_));
      return loginFailure_;
    }
    loginFailure_.reset();
    watch_.Reached();
    return std::nullopt;
  }

 private:
  config::Config cfg_;
  CMNDWatch watch_;
  std::mutex loginMu_;
  bool tried_ = false;                               // guarded by loginMu_
  std::chrono::steady_clock::time_point lastLogin_;  // guarded by loginMu_
  std::optional<std::string> loginFailure_;          // guarded by loginMu_
};

}  // namespace

std::unique_ptr<common::HostedService> NewService(const config::Config& cfg) { return std::make_unique<Service>(cfg); }

}  // namespace velmaro::cmndsoap
