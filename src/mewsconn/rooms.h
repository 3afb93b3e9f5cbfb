#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmaro::mewsconn {

// Resource category types (Mews's "Type" of a category) of places a guest
// sleeps in: only their stays reach a TV. Parking spots, meeting rooms,
// desks and the like do not.
inline constexpr std::array<std::string_view, 6> kGuestRoomTypes = {"Room",      "Dorm",  "Bed",
                                                                    "Apartment", "Suite", "Villa"};

// What the hotel's categories say of one resource.
struct RoomInfo {
  std::string category = "N/A";  // display name of its category
  std::string categoryType;      // "Room", "ParkingSpot", ...; empty when unknown
  std::string serviceID;         // the service its category belongs to
};

// Resource id -> its category (every room of the read; "N/A" and no type
// for one without a category), from a whole-hotel read with its categories
// and their assignments (a later assignment of the same room replaces an
// earlier one).
using RoomCatalog = std::unordered_map<std::string, RoomInfo>;
struct HotelRooms;
RoomCatalog CatalogOf(const HotelRooms& rooms);

// Whether stays on this resource reach a TV. With `serviceIDs` (the
// `mews_service_ids` setting) the stay's service decides: the reservation's
// "ServiceId", else the room's category's. Without, the room's category type
// does: a type a guest sleeps in, or no known category at all.
bool TakesGuests(const RoomInfo* room, const std::string& reservationServiceID,
                 const std::vector<std::string>& serviceIDs);

}  // namespace velmaro::mewsconn
