#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velmaro::contracts {

using Json = common::Json;

// The check-in admin's room mapping as GET "/api/mappings" serves it and the
// Mews connector reads it: which CMND room each Mews room's stays go to.
namespace mapping_keys {
inline constexpr std::string_view kMappings = "mappings";
inline constexpr std::string_view kCount = "count";
inline constexpr std::string_view kUpdatedAt = "updated_at";
inline constexpr std::string_view kCMNDRoom = "cmnd_room";
inline constexpr std::string_view kDescription = "description";
}  // namespace mapping_keys

struct RoomMappingEntry {
  std::string CMNDRoom{};
  std::string Description{};

  bool operator==(const RoomMappingEntry&) const = default;
};

// {"count", "mappings": {"<mews room>": {"cmnd_room", "description"}},
// "updated_at"}. Writing sets "count" to the number of entries.
struct RoomMappingTable {
  std::map<std::string, RoomMappingEntry> Mappings{};
  std::string UpdatedAt{};

  bool operator==(const RoomMappingTable&) const = default;
};

void to_json(Json& json, const RoomMappingTable& table);

// The table of a reply; nullopt without a "mappings" object. Entries are
// taken as they come, a field that is not text reading as empty (an entry
// without a CMND room maps nothing).
std::optional<RoomMappingTable> ReadRoomMappingTable(const Json& reply);

// GET "/internal/hotel-name" of the Mews connector, which the check-in admin
// reads: {"hotel_name": "<name>"}, empty when the connector does not know it.
struct HotelName {
  std::string Name{};

  bool operator==(const HotelName&) const = default;
};

inline constexpr std::string_view kHotelNameKey = "hotel_name";

// Reading never fails: a missing or non-text name reads as empty.
void to_json(Json& json, const HotelName& name);
void from_json(const Json& json, HotelName& name);

}  // namespace velmaro::contracts
