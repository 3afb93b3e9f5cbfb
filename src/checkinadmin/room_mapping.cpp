#include "checkinadmin/room_mapping.h"

#include <cstdint>
#include <mutex>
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

// Import fields render like the rest of the system's plain-text values; a
// missing key renders as "<nil>", which the caller rejects.
std::string renderField(const common::Json& item, const char* key) {
  if (!item.is_object()) return "<nil>";
  const auto it = item.find(key);
  return trimSpace(it == item.end() ? std::string("<nil>") : common::RenderValue(*it));
}

// A hand-edited entry field: text is taken, null reads as empty, any other
// type reads as empty too but marks the file as not faithfully readable.
std::string readEntryField(const common::Json& entry, const char* key, bool& lossy) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  lossy = true;
  return "";
}

}  // namespace

RoomMapping::RoomMapping(std::string file) : file_(std::move(file)) { ensureFile(); }

void RoomMapping::ensureFile() {
  if (common::FileExists(file_)) return;
  if (auto made = common::MakeDirs(common::DirName(file_), 0755); !made) {
    common::Logf("[checkin-admin] Failed to create directory for {}: {}", file_, made.error().message);
  }
  Data empty;
  save(empty);
}

RoomMapping::Data RoomMapping::load() const {
  Data data;
  auto text = common::ReadFile(file_);
  if (!text) {
    data.updatedAt = common::NowUTC();
    return data;
  }
  auto parsed = common::ParseJSON(*text);
  if (!parsed || !parsed->is_object()) {
    data.updatedAt = common::NowUTC();
    data.corrupt = true;
    return data;
  }
  const common::Json& root = *parsed;
  const auto mappings = root.find("mappings");
  const auto updated = root.find("updated_at");
  const bool mappingsOK = mappings == root.end() || mappings->is_null() || mappings->is_object();
  const bool updatedOK = updated == root.end() || updated->is_null() || updated->is_string();
  if (!mappingsOK || !updatedOK) {
    data.updatedAt = common::NowUTC();
    data.corrupt = true;
    return data;
  }
  data.updatedAt = common::GetString(root, "updated_at");
  if (mappings == root.end() || mappings->is_null()) return data;
  for (const auto& [room, entry] : mappings->items()) {
    MappingEntry e;
    if (entry.is_object()) {
      e.CMNDRoom = readEntryField(entry, "cmnd_room", data.corrupt);
      e.Description = readEntryField(entry, "description", data.corrupt);
    } else if (!entry.is_null()) {
      data.corrupt = true;
    }
    data.mappings.emplace(room, std::move(e));
  }
  return data;
}

void RoomMapping::save(Data& data) {
  data.updatedAt = common::NowUTC();
  if (data.corrupt) {
    // Whatever was there could not be read back as mappings; keep it for the
    // operator instead of overwriting it silently.
    common::KeepCorruptCopy(file_, "checkin-admin");
    data.corrupt = false;
  }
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
  if (auto written = common::WriteFileAtomic(file_, common::WriteJSON(root, 2), 0644); !written) {
    common::Logf("[checkin-admin] Failed to save room mappings: {}", written.error().message);
  }
}

std::string RoomMapping::GetMapping(const std::string& mewsRoom) const {
  std::shared_lock lock(mu_);
  const Data data = load();
  const auto it = data.mappings.find(mewsRoom);
  return it == data.mappings.end() ? std::string() : it->second.CMNDRoom;
}

std::optional<MappingEntry> RoomMapping::GetMappingDetails(const std::string& mewsRoom) const {
  std::shared_lock lock(mu_);
  Data data = load();
  const auto it = data.mappings.find(mewsRoom);
  if (it == data.mappings.end()) return std::nullopt;
  return std::move(it->second);
}

void RoomMapping::SetMapping(const std::string& mewsRoom, const std::string& cmndRoom, const std::string& description) {
  std::unique_lock lock(mu_);
  Data data = load();
  data.mappings[mewsRoom] = MappingEntry{cmndRoom, description};
  save(data);
}

bool RoomMapping::DeleteMapping(const std::string& mewsRoom) {
  std::unique_lock lock(mu_);
  Data data = load();
  if (data.mappings.erase(mewsRoom) == 0) return false;
  save(data);
  return true;
}

MappingTable RoomMapping::GetAllMappings() const {
  std::shared_lock lock(mu_);
  return load().mappings;
}

common::Json RoomMapping::GetMetadata() const {
  std::shared_lock lock(mu_);
  return common::Json{{"updated_at", load().updatedAt}};
}

ImportOutcome RoomMapping::ImportMappings(const std::vector<common::Json>& items, bool overwrite) {
  ImportOutcome outcome;
  std::unique_lock lock(mu_);
  Data data = load();
  if (overwrite) data.mappings.clear();
  for (const auto& item : items) {
    std::string mewsRoom = renderField(item, "mews_room");
    std::string cmndRoom = renderField(item, "cmnd_room");
    std::string description;
    if (item.is_object() && item.contains("description")) description = renderField(item, "description");
    if (mewsRoom.empty() || mewsRoom == "<nil>" || cmndRoom.empty() || cmndRoom == "<nil>") {
      outcome.errors.push_back("Invalid mapping: " + common::WriteJSON(item));
      continue;
    }
    data.mappings[std::move(mewsRoom)] = MappingEntry{std::move(cmndRoom), std::move(description)};
    ++outcome.imported;
  }
  save(data);
  return outcome;
}

std::vector<common::Json> RoomMapping::ExportMappings() const {
  std::shared_lock lock(mu_);
  const Data data = load();
  std::vector<common::Json> out;
  out.reserve(data.mappings.size());
  for (const auto& [room, entry] : data.mappings) {
    out.push_back(common::Json{{"mews_room", room}, {"cmnd_room", entry.CMNDRoom}, {"description", entry.Description}});
  }
  return out;
}

}  // namespace velmaro::checkinadmin
