#pragma once

#include <string>
#include <string_view>

#include "cmndsoap/room_state.h"
#include "common/http_server.h"
#include "config/config.h"

namespace velmaro::cmndsoap {

// What CMND's answer to a check-out says about the room.
enum class ProbeOutcome {
  CheckedOut,  // "Success": the room was occupied and is now checked out
  Vacant,      // "not found": CMND held no stay for the room
  Failed,      // anything else, no answer included
};

struct Probe {
  ProbeOutcome outcome = ProbeOutcome::Failed;
  std::string error;  // for Failed: the first <Error> text, else `fallback`
};

// Classifies a check-out answer's body by case-sensitive substring tests, in
// this order: "Success", "not found", else the first non-empty <Error>
// element's text or `fallback`. The HTTP status is not looked at.
Probe ClassifyProbe(std::string_view body, std::string_view fallback);

// "/cmnd-room-status.php": "get_all_rooms" reads the stored occupancy of a
// list of rooms; "probe_room" and "probe_all" send CMND a check-out per room
// and bring the store in line with the answers. Always status 200 with one
// JSON value; the route's CORS wrapper answers preflights.
common::Response handleRoomStatus(const common::Request& request, const config::Config& cfg, RoomStateStore& store);

}  // namespace velmaro::cmndsoap
