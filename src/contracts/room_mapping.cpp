/*
 * Turns the room mapping table and the hotel's name into JSON and back, using one set of key
 * constants for both directions.
 */
#include "contracts/room_mapping.h"

namespace velmaro::contracts {

namespace keys = mapping_keys;

void to_json(Json& json, const RoomMappingTable& table) {
  // Starts as an object so that an empty table writes "mappings" as {} and not null, which
  // ReadRoomMappingTable would refuse.
  Json mappings = Json::object();
  for (const auto& [room, entry] : table.Mappings) {
    mappings[room] = Json{{keys::kCMNDRoom, entry.CMNDRoom}, {keys::kDescription, entry.Description}};
  }
  json = Json{{keys::kMappings, std::move(mappings)},
              {keys::kCount, table.Mappings.size()},
              {keys::kUpdatedAt, table.UpdatedAt}};
}

std::optional<RoomMappingTable> ReadRoomMappingTable(const Json& reply) {
  const Json* mappings = common::GetObject(reply, keys::kMappings);
  if (mappings == nullptr || !mappings->is_object()) return std::nullopt;
  RoomMappingTable table;
  // The reply's "count" is not read, as the number of entries already tells it.
  table.UpdatedAt = common::GetString(reply, keys::kUpdatedAt);
  for (const auto& [room, entry] : mappings->items()) {
    table.Mappings[room] =
        RoomMappingEntry{common::GetString(entry, keys::kCMNDRoom), common::GetString(entry, keys::kDescription)};
  }
  return table;
}

void to_json(Json& json, const HotelName& name) { json = Json{{kHotelNameKey, name.Name}}; }

void from_json(const Json& json, HotelName& name) { name.Name = common::GetString(json, kHotelNameKey); }

}  // namespace velmaro::contracts
