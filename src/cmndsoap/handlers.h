#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmndsoap/cas.h"
#include "cmndsoap/room_state.h"
#include "common/http_server.h"
#include "common/json.h"
#include "common/metrics.h"
#include "config/config.h"

namespace velmaro::cmndsoap {

// What the gateway shows of its exchanges with CMND: counts and times on
// /metrics, and whether CMND answered lately for /ready.
class CMNDWatch {
 public:
  explicit CMNDWatch(common::metrics::Registry& registry);

  // One action's reply: its outcome is "ok", "cmnd_error" (CMND answered
  // with an error), "failed" (no answer, or the login failed), "refused"
  // (the request was refused before CMND was asked) or "local" (answered
  // without CMND). The time counts for actions that went to CMND.
  void Record(std::string_view action, const common::Json& reply, std::chrono::duration<double> took);
  // A login to CMND that worked now.
  void Reached();
  // Whether CMND answered within `window`.
  bool ReachedWithin(std::chrono::steady_clock::duration window) const;

 private:
  common::metrics::Family<common::metrics::Counter>& exchanges_;
  common::metrics::Family<common::metrics::Histogram>& seconds_;
  std::atomic<std::int64_t> lastReached_{0};  // steady clock ticks; 0: never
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

common::Json handleTest(ActionRequest& request);
common::Json handleCheckIn(ActionRequest& request);
// "checkout": "room", and optionally the "reservation_id" whose stay ends.
// Without one, CMND is told the room is vacant, whoever is in it, and the
// reply is CMNDReply plus "room". With one, a room that the room state shows
// occupied by another non-empty reservation id is left alone: no CMND call,
// no change to the room state, one log line, and the reply
//   {"success": true, "error": null, "http_code": null, "room": R, "left_alone": true}
// (a success to any client; null "http_code" as CMND was not asked). A room
// holding that reservation, vacant or without a record is checked out as
// without one.
common::Json handleCheckOut(ActionRequest& request);
common::Json handleRoomMove(ActionRequest& request);
common::Json handleGetConfig(ActionRequest& request);

// The action handler for a name (exact, case-sensitive); nullptr when unknown.
ActionHandler FindAction(std::string_view action);

// "/cmnd-api.php", any method but OPTIONS (the route's CORS wrapper answers
// preflights and opens the replies to any origin): always status 200 with a
// JSON object.
// `watch`, when given, is told of every action's outcome.
common::Response handleAPI(const common::Request& request, const config::Config& cfg, RoomStateStore& store,
                           CMNDWatch* watch = nullptr);

}  // namespace velmaro::cmndsoap
