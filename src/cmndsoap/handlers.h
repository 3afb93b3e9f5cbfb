#pragma once

#include <string_view>

#include "cmndsoap/action.h"
#include "cmndsoap/room_state.h"
#include "common/http_server.h"
#include "common/json.h"
#include "config/config.h"

namespace velmaro::cmndsoap {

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
// Whether the action calls CMND; get_config and unknown names answer at once.
bool ActionCallsCMND(std::string_view action);
// Whether the action API's request names an action that calls CMND, so that
// its handler must run on the pool. When it does not, the handler runs next on
// this same thread, and handleAPI takes the body parsed here instead of
// parsing it again.
bool RequestCallsCMND(const common::Request& request);

// get_config's reply, which only the configuration decides, so a router
// renders it once and hands handleAPI the bytes.
common::Response GetConfigReply(const config::Config& cfg);

// "/cmnd-api.php", any method but OPTIONS (the route's CORS wrapper answers
// preflights and opens the replies to any origin): always status 200 with a
// JSON object.
// `watch`, when given, is told of every action's outcome. `getConfigReply`,
// when given, is GetConfigReply(cfg), answered to every get_config.
common::Response handleAPI(const common::Request& request, const config::Config& cfg, RoomStateStore& store,
                           CMNDWatch* watch = nullptr, const common::Response* getConfigReply = nullptr);

}  // namespace velmaro::cmndsoap
