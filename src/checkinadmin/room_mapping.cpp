#include "checkinadmin/room_mapping.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/clock.h"
#include "common/files.h"
#include "common/log.h"

namespace velmaro::checkinadmin {
namespace {

// Length of the white-space code point at the front of `s`, or 0. White space
// is what Unicode calls space (ASCII blanks, NEL, NBSP, the Zs range, line and
// paragraph separators): spreadsheets exporting room lists like to leave NBSPs.
std::size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (b0 == 0xC2 && s.size() >= 2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

std::string trimSpace(std::string_view s) {
  while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (!s.empty()) {
    // Step back to the start of the last code point (at most 3 bytes back).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::string_view last = s.substr(start);
    if (leadingSpace(last) != last.size()) break;
    s.remove_suffix(last.size());
  }
  return std::string(s);
}

// What a missing or null value renders as among the system's plain-text
// values.
constexpr std::string_view kAbsentText = "<nil>";

// An import field as text, rendered like the rest of the system's plain-text
// values and trimmed; nullopt when the item has no such key or it is null.
std::optional<std::string> fieldText(const common::Json& item, const char* key) {
  if (!item.is_object()) return std::nullopt;
  const auto it = item.find(key);
  if (it == item.end() || it->is_null()) return std::nullopt;
  return trimSpace(common::RenderValue(*it));
}

// A room an import can take: given, not blank, and not the text a missing
// value renders as (an export of such a value does not come back as a room).
bool usableRoom(const std::optional<std::string>& room) { return room && !room->empty() && *room != kAbsentText; }

}  // namespace

// Only a file that reads back faithfully is a mapping table. A top level, a
// "mappings" or an "updated_at" of the wrong type gives an empty table; an
// entry or entry field of the wrong type keeps the entry with that field empty.
// Either way the file counts as unparsable, and its bytes are kept before the
// next change replaces it.
RoomMapping::RoomMapping(std::string file)
    : file_(std::move(file), "checkin-admin",
            {.decode =
                 [](common::Json& root, bool& unparsable) {
                   Data data;
                   if (!root.is_object()) {
                     unparsable = true;
                     return data;
                   }
                   const auto mappings = root.find("mappings");
                   const bool mappingsOK = mappings == root.end() || mappings->is_null() || mappings->is_object();
                   data.updatedAt = common::GetString(root, "updated_at", "", &unparsable);
                   if (!mappingsOK || unparsable) {
                     unparsable = true;
                     return Data{};
                   }
                   data.stamped = true;
                   if (mappings == root.end() || mappings->is_null()) return data;
                   for (auto& [room, entry] : mappings->items()) {
                     MappingEntry e;
                     if (entry.is_object()) {
                       e.CMNDRoom = common::TakeString(entry, "cmnd_room", &unparsable);
                       e.Description = common::TakeString(entry, "description", &unparsable);
                     } else if (!entry.is_null()) {
                       unparsable = true;
                     }
                     data.mappings.emplace(room, std::move(e));
                   }
                   return data;
                 },
             .encode =
                 [](Data& data) {
                   common::OrderedJson mappings = common::OrderedJson::object();
                   for (const auto& [room, entry] : data.mappings) {
                     common::OrderedJson e = common::OrderedJson::object();
                     e["cmnd_room"] = entry.CMNDRoom;
                     e["description"] = entry.Description;
                     // Keys come unique and sorted from the table: append instead of the
                     // ordered map's lookup-then-insert, which is quadratic in the table size.
                     mappings.get_ref<common::OrderedJson::object_t&>().emplace_back(room, std::move(e));
                   }
                   common::OrderedJson root = common::OrderedJson::object();
                   root["mappings"] = std::move(mappings);
                   root["updated_at"] = data.updatedAt;
                   return common::WriteJSON(root, 2);
                 }}) {
  if (auto created = file_.EnsureFile(Data{.mappings = {}, .updatedAt = common::NowUTC(), .stamped = true}); !created) {
    common::Logf("[checkin-admin] Failed to save room mappings: {}", created.error().message);
  }
}

template <typename Edit>
common::Result<void> RoomMapping::change(Edit&& edit) {
  auto written = file_.Change([&](Data& data, common::LoadState) {
    if (!edit(data)) return false;
    data.updatedAt = common::NowUTC();
    data.stamped = true;
    return true;
  });
  if (!written) common::Logf("[checkin-admin] Failed to save room mappings: {}", written.error().message);
  return written;
}

std::string RoomMapping::GetMapping(const std::string& mewsRoom) const {
  common::SharedLocked lock(mu_);
  const auto data = file_.Load();
  const auto it = data->mappings.find(mewsRoom);
  return it == data->mappings.end() ? std::string() : it->second.CMNDRoom;
}

std::optional<MappingEntry> RoomMapping::GetMappingDetails(const std::string& mewsRoom) const {
  common::SharedLocked lock(mu_);
  const auto data = file_.Load();
  const auto it = data->mappings.find(mewsRoom);
  if (it == data->mappings.end()) return std::nullopt;
  return it->second;
}

common::Result<void> RoomMapping::SetMapping(const std::string& mewsRoom, const std::string& cmndRoom,
                                             const std::string& description) {
  common::Locked lock(mu_);
  return change([&](Data& data) {
    data.mappings[mewsRoom] = MappingEntry{cmndRoom, description};
    return true;
  });
}

common::Saved<bool> RoomMapping::DeleteMapping(const std::string& mewsRoom) {
  common::Locked lock(mu_);
  bool removed = false;
  auto written = change([&](Data& data) { return removed = data.mappings.erase(mewsRoom) > 0; });
  return {removed, std::move(written)};
}

MappingTable RoomMapping::GetAllMappings() const {
  common::SharedLocked lock(mu_);
  return file_.Load()->mappings;
}

common::Json RoomMapping::GetMetadata() const {
  common::SharedLocked lock(mu_);
  const auto data = file_.Load();
  // A file that is missing or does not read as a table has no stamp of its own.
  return common::Json{{"updated_at", data->stamped ? data->updatedAt : common::NowUTC()}};
}

common::Saved<ImportOutcome> RoomMapping::ImportMappings(const std::vector<common::Json>& items, bool overwrite) {
  ImportOutcome outcome;
  common::Locked lock(mu_);
  auto written = change([&](Data& data) {
    if (overwrite) data.mappings.clear();
    for (const auto& item : items) {
      std::optional<std::string> mewsRoom = fieldText(item, "mews_room");
      std::optional<std::string> cmndRoom = fieldText(item, "cmnd_room");
      std::string description;
      if (item.is_object() && item.contains("description")) {
        description = fieldText(item, "description").value_or(std::string(kAbsentText));  // a null one is kept as text
      }
      if (!usableRoom(mewsRoom) || !usableRoom(cmndRoom)) {
        outcome.errors.push_back("Invalid mapping: " + common::WriteJSON(item));
        continue;
      }
      data.mappings[std::move(*mewsRoom)] = MappingEntry{std::move(*cmndRoom), std::move(description)};
      ++outcome.imported;
    }
    return true;
  });
  return {std::move(outcome), std::move(written)};
}

std::vector<common::Json> RoomMapping::ExportMappings() const {
  common::SharedLocked lock(mu_);
  const auto data = file_.Load();
  std::vector<common::Json> out;
  out.reserve(data->mappings.size());
  for (const auto& [room, entry] : data->mappings) {
    out.push_back(common::Json{{"mews_room", room}, {"cmnd_room", entry.CMNDRoom}, {"description", entry.Description}});
  }
  return out;
}

}  // namespace velmaro::checkinadmin
