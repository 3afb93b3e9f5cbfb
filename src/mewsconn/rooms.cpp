/*
 * Turns a resources answer into a lookup from room id to category details, and decides from those
 * details whether a stay counts as a guest's. CatalogOf joins rooms to categories through the
 * assignments and copies the texts, so the catalog does not depend on the answer afterwards.
 * TakesGuests then works on one entry of it, or on null for an unknown room.
 */
#include "mewsconn/rooms.h"

#include <algorithm>

#include "common/text.h"
#include "mewsconn/mews_client.h"

namespace velmaro::mewsconn {

using common::GetString;
using common::Json;

std::string CategoryName(const Json& category) {
  if (const Json* names = common::GetObject(category, "Names")) {
    for (const auto& [language, name] : names->items()) {
      if (name.is_string() && !name.get_ref<const std::string&>().empty()) return name.get<std::string>();
    }
  }
  return common::NonEmpty(GetString(category, "Name"), "Unknown");
}

RoomCatalog CatalogOf(const Json& resources) {
  std::unordered_map<std::string, const Json*> categories;
  for (const Json* category : common::GetObjects(resources, "ResourceCategories")) {
    // These pointers refer into the answer and are used only within this call; of two categories
    // with the same id the later one wins.
    categories[GetString(*category, "Id")] = category;
  }
  RoomCatalog catalog;
  // Every room is known, with or without a category.
  for (const Json* room : common::GetObjects(resources, "Resources")) catalog.try_emplace(GetString(*room, "Id"));
  for (const Json* assignment : common::GetObjects(resources, "ResourceCategoryAssignments")) {
    RoomInfo& room = catalog[GetString(*assignment, "ResourceId")];
    // Clearing first means that a later assignment to an unknown category leaves the defaults, not
    // the details of an earlier one.
    room = RoomInfo{};
    auto it = categories.find(GetString(*assignment, "CategoryId"));
    if (it == categories.end()) continue;
    room.category = CategoryName(*it->second);
    room.categoryType = GetString(*it->second, "Type");
    room.serviceID = GetString(*it->second, "ServiceId");
  }
  return catalog;
}

bool TakesGuests(const RoomInfo* room, const std::string& reservationServiceID,
                 const std::vector<std::string>& serviceIDs) {
  if (!serviceIDs.empty()) {
    const std::string& service = !reservationServiceID.empty()
                                     ? reservationServiceID
                                     : (room != nullptr ? room->serviceID : reservationServiceID);
    // With a list set, the category type is not looked at, even for a "Room".
    return std::find(serviceIDs.begin(), serviceIDs.end(), service) != serviceIDs.end();
  }
  if (room == nullptr || room->categoryType.empty()) return true;
  return std::find(kGuestRoomTypes.begin(), kGuestRoomTypes.end(), room->categoryType) != kGuestRoomTypes.end();
}

}  // namespace velmaro::mewsconn
