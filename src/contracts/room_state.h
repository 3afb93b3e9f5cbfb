#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace velmaro::contracts {

using Json = common::Json;

// The gateway's room state as its room-status route serves it
// ("get_all_rooms") and the Mews connector reads it: one row per asked room,
// telling what the gateway last told CMND that room's TV shows. Both sides
// read and write it only through the functions below, so its keys exist once.
namespace room_state_keys {
inline constexpr std::string_view kRoomID = "room_id";
inline constexpr std::string_view kOccupied = "occupied";
inline constexpr std::string_view kGuestName = "guest_name";
inline constexpr std::string_view kReservationID = "reservation_id";
inline constexpr std::string_view kUpdated = "updated";
inline constexpr std::string_view kLanguage = "language";
inline constexpr std::string_view kCheckinDate = "checkin_date";
inline constexpr std::string_view kCheckoutDate = "checkout_date";
}  // namespace room_state_keys

// One room's row. The texts are empty when unknown: a vacant room, or a
// record written before the gateway kept the language and the stay's dates.
struct GatewayRoomState {
  std::string RoomID{};
  bool Occupied = false;
  std::string GuestName{};
  std::string ReservationID{};
  // Local RFC 3339 time of the room's last change; JSON null (nullopt) when
  // the gateway holds no record of the room, so what its TV shows is unknown.
  std::optional<std::string> Updated{};
  std::string Language{};
  std::string CheckinDate{};  // as told to CMND, passed through unchecked
  std::string CheckoutDate{};

  // Whether the gateway holds a record of the room at all.
  bool Known() const { return Updated.has_value(); }
  bool operator==(const GatewayRoomState&) const = default;
};

// Writing: a room without a record gives its five older keys, "updated"
// null; a room with one gives every key, empty texts included. Reading never fails:
// each key is taken only when it has its JSON type, else it keeps the member
// default (a non-object `json` gives the defaults throughout).
void to_json(Json& json, const GatewayRoomState& row);
void from_json(const Json& json, GatewayRoomState& row);

// The request for the rows: {"action": "get_all_rooms", "rooms": [...]}.
// Reading takes the text elements of "rooms", in order, duplicates included;
// anything else is skipped.
struct GatewayRoomStateRequest {
  std::vector<std::string> Rooms{};

  bool operator==(const GatewayRoomStateRequest&) const = default;
};

// The language the gateway tells CMND for a check-in that names none, and the
// one every room move carries: the language a row shows after either. The
// Mews connector always names the guest's language (its own default is the
// stay's, "en-US"), so this one applies to stays entered at the gateway.
inline constexpr std::string_view kGatewayLanguage = "en";

inline constexpr std::string_view kGetAllRoomsAction = "get_all_rooms";

void to_json(Json& json, const GatewayRoomStateRequest& request);
void from_json(const Json& json, GatewayRoomStateRequest& request);

// The reply: one row per asked room, in the order asked (JSON null when no
// room was asked). nullopt when the reply is neither an array nor null;
// elements that are not objects read as default rows (no room id).
std::optional<std::vector<GatewayRoomState>> ReadGatewayRoomStates(const Json& reply);

}  // namespace velmaro::contracts
