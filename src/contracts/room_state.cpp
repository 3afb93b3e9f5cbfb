/*
 * Converts the gateway's room rows, and the request that asks for them, to and from JSON.
 * ReadGatewayRoomStates takes a whole reply and leaves each element to the row's from_json, which
 * falls back to member defaults, so only the reply's outer type can make it fail.
 */
#include "contracts/room_state.h"

#include <utility>

namespace velmaro::contracts {
namespace {

namespace keys = room_state_keys;

// Keeps `out` (its member default) unless the key holds text.
void readText(const Json& json, std::string_view key, std::string& out) {
  if (auto text = common::GetText(json, key)) out = std::move(*text);
}

}  // namespace

void to_json(Json& json, const GatewayRoomState& row) {
  json = Json::object();
  json[keys::kRoomID] = row.RoomID;
  json[keys::kOccupied] = row.Occupied;
  json[keys::kGuestName] = row.GuestName;
  json[keys::kReservationID] = row.ReservationID;
  // The null is what carries "no record" across: it reads back as nullopt, and Known() is false
  // again on the other side.
  json[keys::kUpdated] = row.Updated ? Json(*row.Updated) : Json();
  if (!row.Known()) return;
  json[keys::kLanguage] = row.Language;
  json[keys::kCheckinDate] = row.CheckinDate;
  json[keys::kCheckoutDate] = row.CheckoutDate;
}

void from_json(const Json& json, GatewayRoomState& row) {
  // Resetting first keeps a reused row from holding on to old values where keys are missing.
  row = GatewayRoomState{};
  readText(json, keys::kRoomID, row.RoomID);
  row.Occupied = common::GetBool(json, keys::kOccupied, false);
  readText(json, keys::kGuestName, row.GuestName);
  readText(json, keys::kReservationID, row.ReservationID);
  row.Updated = common::GetText(json, keys::kUpdated);
  readText(json, keys::kLanguage, row.Language);
  readText(json, keys::kCheckinDate, row.CheckinDate);
  readText(json, keys::kCheckoutDate, row.CheckoutDate);
}

namespace {
constexpr std::string_view kAction = "action";
constexpr std::string_view kRooms = "rooms";
}  // namespace

void to_json(Json& json, const GatewayRoomStateRequest& request) {
  json = Json{{kAction, kGetAllRoomsAction}, {kRooms, request.Rooms}};
}

void from_json(const Json& json, GatewayRoomStateRequest& request) {
  request = GatewayRoomStateRequest{};
  const Json* rooms = common::GetArray(json, kRooms);
  if (rooms == nullptr) return;
  for (const auto& room : *rooms) {
    // For example ["101", 7, "101"] gives "101" twice; the action itself is not checked here.
    if (room.is_string()) request.Rooms.push_back(room.get<std::string>());
  }
}

std::optional<std::vector<GatewayRoomState>> ReadGatewayRoomStates(const Json& reply) {
  if (reply.is_null()) return std::vector<GatewayRoomState>{};
  if (!reply.is_array()) return std::nullopt;
  std::vector<GatewayRoomState> rows;
  rows.reserve(reply.size());
  // An element that is not an object still adds a default row, so the rows after it keep their
  // positions.
  for (const auto& element : reply) rows.push_back(element.get<GatewayRoomState>());
  return rows;
}

}  // namespace velmaro::contracts
