#include "cmndsoap/room_status.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmndsoap/cas.h"
#include "cmndsoap/replies.h"
#include "common/clock.h"
#include "common/json.h"
#include "contracts/room_state.h"

namespace velmaro::cmndsoap {
namespace {

// The route's CORS wrapper adds "Access-Control-Allow-Origin" and answers
// preflights.
common::Response reply(const common::Json& value) { return common::Response::JSON(200, value); }

// The string elements of "rooms", in order; anything else is skipped.
std::vector<std::string> roomList(const common::Json& body) {
  return body.get<contracts::GatewayRoomStateRequest>().Rooms;
}

// The request's own credentials when given, else the configured ones
// (NewCMNDClient fills in an empty value).
CMNDClient clientFor(const common::Json& body, const config::Config& cfg) {
  return NewCMNDClient(common::GetString(body, "cmnd_username"), common::GetString(body, "cmnd_password"), cfg);
}

common::Json probeRoom(const common::Json& body, const config::Config& cfg, RoomStateStore& store) {
  std::string room = common::GetString(body, "room");
  if (room.empty()) return {{"error", "Room ID required"}};

  // The store is not locked during the exchange, only for the update after it.
  CMNDClient client = clientFor(body, cfg);
  Probe probe = ClassifyProbe(client.SendCheckOut(room).Response, "Unknown response");
  switch (probe.outcome) {
    case ProbeOutcome::CheckedOut:
      // A failed write is logged by the store; the probe's finding is still the answer.
      (void)store.Update(room, false, "", "");
      return {{"room_id", room},
              {"occupied", false},
              {"guest_name", ""},
              {"note", "Room was occupied - guest has been checked out by probe"}};
    case ProbeOutcome::Vacant:
      (void)store.Update(room, false, "", "");  // as above
      return {{"room_id", room}, {"occupied", false}, {"guest_name", ""}};
    case ProbeOutcome::Failed:
      break;
  }
  return {{"room_id", room}, {"error", probe.error}};
}

common::Json probeAllRooms(const common::Json& body, const config::Config& cfg, RoomStateStore& store) {
  std::vector<std::string> rooms = roomList(body);
  common::Json results = common::Json::array();
  if (rooms.empty()) return results;

  // One client for the batch: one ticket-granting ticket, a service ticket
  // per room.
  CMNDClient client = clientFor(body, cfg);
  // The store stays locked across every exchange of the batch, so the batch
  // reads and writes one consistent state, saved once at the end. Others wait
  // at most the rooms' exchanges, each bounded by kExchangeTimeout. A failed
  // write is logged by the store; the results below are still the answer.
  (void)store.WithLock([&](RoomStates state) {
    for (const std::string& room : rooms) {
      Probe probe = ClassifyProbe(client.SendCheckOut(room).Response, "Unknown");
      auto it = state.find(room);
      if (probe.outcome == ProbeOutcome::Failed) {
        bool occupied = it != state.end() && it->second.Occupied;
        std::string guest = it != state.end() ? it->second.GuestName : "";
        results.push_back({{"room_id", room}, {"occupied", occupied}, {"guest_name", guest}, {"error", probe.error}});
        continue;
      }
      std::string previousGuest = it != state.end() ? it->second.GuestName : "";
      state[room] = RoomState{
          .Occupied = false, .GuestName = "", .ReservationID = "", .Updated = common::LocalRFC3339(common::Now())};
      if (probe.outcome == ProbeOutcome::CheckedOut) {
        results.push_back({{"room_id", room},
                           {"was_occupied", true},
                           {"occupied", false},
                           {"guest_name", previousGuest},
                           {"note", "Was occupied - checked out by probe"}});
      } else {
        results.push_back({{"room_id", room}, {"occupied", false}, {"guest_name", ""}});
      }
    }
    return state;
  });
  return results;
}

common::Json getAllRooms(const common::Json& body, const config::Config&, RoomStateStore& store) {
  return store.GetAll(roomList(body));
}

// The route's map: action name (exact, case-sensitive) -> action.
using RoomStatusAction = common::Json (*)(const common::Json& body, const config::Config& cfg, RoomStateStore& store);
const std::map<std::string_view, RoomStatusAction>& roomStatusActions() {
  static const std::map<std::string_view, RoomStatusAction> table{
      {contracts::kGetAllRoomsAction, getAllRooms},
      {"probe_room", probeRoom},
      {"probe_all", probeAllRooms},
  };
  return table;
}

}  // namespace

common::Response handleRoomStatus(const common::Request& request, const config::Config& cfg, RoomStateStore& store) {
  // A body that is empty, not JSON, or not an object simply has no keys.
  common::Json body = common::Json::object();
  if (auto parsed = common::ParseJSON(request.body); parsed && parsed->is_object()) body = std::move(*parsed);

  const auto& table = roomStatusActions();
  const auto action = table.find(common::GetString(body, "action"));
  if (action == table.end()) return reply({{"error", "Invalid action"}});
  return reply(action->second(body, cfg, store));
}

}  // namespace velmaro::cmndsoap
