/*
 * Joins rooms, category assignments and categories into one lookup by room ID, and decides from an
 * entry whether stays there count as guest stays.
 */
#include "mewsconn/rooms.h"

#include <algorithm>

#include "common/text.h"
#include "mewsconn/mews_client.h"

namespace velmaro::mewsconn {

RoomCatalog CatalogOf(const HotelRooms& rooms) {
  std::unordered_map<std::string, const mews::ResourceCategory*> categories;
  // Points into the caller's data; the catalog below copies the strings, so it can outlive that
  // data.
  for (const auto& category : rooms.categories) categories[category.id] = &category;
  RoomCatalog catalog;
  // Every room is known, with or without a category.
  for (const auto& room : rooms.resources) catalog.try_emplace(room.id);
  for (const auto& assignment : rooms.assignments) {
    // Also adds a room that only an assignment names.
    RoomInfo& room = catalog[assignment.resourceId];
    // Cleared first, so a later assignment to an unknown category leaves no values of the earlier
    // one.
    room = RoomInfo{};
    auto it = categories.find(assignment.categoryId);
    if (it == categories.end()) continue;
    room.category = it->second->name;
    room.categoryType = it->second->type;
    room.serviceID = it->second->serviceId;
  }
  return catalog;
}

bool TakesGuests(const RoomInfo* room, const std::string& reservationServiceID,
                 const std::vector<std::string>& serviceIDs) {
  if (!serviceIDs.empty()) {
    const std::string& service = !reservationServiceID.empty()
                                     ? reservationServiceID
                                     : (room != nullptr ? room->serviceID : reservationServiceID);
    return std::find(serviceIDs.begin(), serviceIDs.end(), service) != serviceIDs.end();
  }
  // An unknown type counts as a guest room, so missing category data does not hide a stay.
  if (room == nullptr || room->categoryType.empty()) return true;
  return std::find(kGuestRoomTypes.begin(), kGuestRoomTypes.end(), room->categoryType) != kGuestRoomTypes.end();
}

}  // namespace velmaro::mewsconn
