#pragma once

#include "cmndsoap/room_state.h"
#include "common/http_server.h"
#include "config/config.h"

namespace velmaro::cmndsoap {

// "/cmnd-room-status.php": the room overview and probing API.
common::Response handleRoomStatus(const common::Request& request, const config::Config& cfg, RoomStateStore& store);

}  // namespace velmaro::cmndsoap
