#pragma once

#include "cmndsoap/room_state.h"
#include "common/http_server.h"
#include "config/config.h"

namespace velmaro::cmndsoap {

// "/cmnd-room-status.php": "get_all_rooms" reads the stored occupancy of a
// list of rooms; "probe_room" and "probe_all" send CMND a check-out per room
// and bring the store in line with the answers. Always status 200 with one
// JSON value; the route's CORS wrapper answers preflights.
common::Response handleRoomStatus(const common::Request& request, const config::Config& cfg, RoomStateStore& store);

}  // namespace velmaro::cmndsoap
