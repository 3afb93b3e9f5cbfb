#pragma once

// The action API's request and reply types, apart from the actions, so the
// modules that implement actions need not see the dispatcher.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmndsoap/cas.h"
#include "cmndsoap/room_state.h"
#include "common/json.h"
#include "common/log.h"
#include "common/metrics.h"
#include "config/config.h"

namespace velmaro::cmndsoap {

// What the gateway shows of its exchanges with CMND: counts and times on
// /metrics, and whether CMND answered lately for /ready.
class CMNDWatch {
 public:
  explicit CMNDWatch(common::metrics::Registry& registry);

  // One action's reply: its outcome is "ok", "cmnd_error" (CMND answered
  // with an error), "room_not_found" (a check-out of a room CMND has no
  // guest in: what a check-out that clears a room before a check-in meets
  // in normal work), "failed" (no answer, or the login failed), "refused"
  // (the request was refused before CMND was asked) or "local" (answered
  // without CMND). The time counts for actions that went to CMND. A failed
  // or cmnd_error action is logged with its action, room and error, once
  // per action and error a minute.
  void Record(std::string_view action, std::string_view room, const common::Json& reply,
              std::chrono::duration<double> took);
  // get_config's reply, as Record would count it ("local"), without looking
  // its series up again.
  void RecordGetConfig();
  // Logs a line about CMND failing, once per `cause` a minute.
  void LogFailure(std::string_view cause, std::string_view line) { failures_.Log(cause, line); }
  // A login to CMND that worked now.
  void Reached();
  // Whether CMND answered within `window`.
  bool ReachedWithin(std::chrono::steady_clock::duration window) const;

 private:
  common::metrics::Family<common::metrics::Counter>& exchanges_;
  common::metrics::Family<common::metrics::Histogram>& seconds_;
  std::atomic<std::int64_t> lastReached_{0};  // steady clock ticks; 0: never
  common::RateLimitedLog failures_;
  // get_config's "local" series, found on its first reply so that it shows
  // only once one was given, as any other.
  std::atomic<common::metrics::Counter*> getConfigLocal_{nullptr};
};

// One request to the action API, as its action handler sees it.
struct ActionRequest {
  ActionRequest(const config::Config& config, RoomStateStore& roomStore, const common::Json& object, std::string user,
                std::string pass)
      : cfg(config), store(roomStore), body(object), username(std::move(user)), password(std::move(pass)) {}

  const config::Config& cfg;
  RoomStateStore& store;
  const common::Json& body;  // the request object; empty when the body was not one
  std::string username;      // effective CAS credentials for this request only
  std::string password;

  // The request's CMND client, made on first use and dropped with the
  // request, so every request that reaches CMND gets a fresh ticket.
  CMNDClient& Client();

  // A text field; a value that is not a JSON string, or is empty, is absent ("").
  std::string Field(std::string_view key) const;

 private:
  std::optional<CMNDClient> client_;
};

// An action handler returns the reply object; the envelope is handleAPI's.
using ActionHandler = common::Json (*)(ActionRequest&);

// "success", "error" (null when empty) and "http_code" of a CMND call.
common::Json CMNDReply(const CMNDResult& result);
common::Json nilIfEmpty(const std::string& text);

// {"success": false, "error": error}: an action refused before CMND is asked.
common::Json Refusal(std::string_view error);

}  // namespace velmaro::cmndsoap
