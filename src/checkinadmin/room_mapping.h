#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace velmaro::checkinadmin {

struct MappingEntry {
  std::string CMNDRoom;
  std::string Description;
};

// Mews room name -> entry; std::map keeps the byte order the file is written in.
using MappingTable = std::map<std::string, MappingEntry>;

struct ImportOutcome {
  int imported = 0;
  std::vector<std::string> errors;
};

// The room mapping, kept only in "room_mappings.json": every operation reads
// the file anew under the store's reader-writer lock, and every change
// rewrites it whole (atomically).
class RoomMapping {
 public:
  // Opens the store on `file`, creating the file (and its directory) when missing.
  explicit RoomMapping(std::string file);

  // CMND room of a Mews room; empty when there is none.
  std::string GetMapping(const std::string& mewsRoom) const;
  std::optional<MappingEntry> GetMappingDetails(const std::string& mewsRoom) const;
  // Stores the entry, replacing any existing one whole.
  void SetMapping(const std::string& mewsRoom, const std::string& cmndRoom, const std::string& description);
  // True when an entry was removed; nothing is written otherwise.
  bool DeleteMapping(const std::string& mewsRoom);
  MappingTable GetAllMappings() const;
  // {"updated_at": the file's stamp}.
  common::Json GetMetadata() const;
  // Imports flat objects {"mews_room", "cmnd_room", "description"}; invalid
  // items become "Invalid mapping: <item as compact JSON>" errors.
  ImportOutcome ImportMappings(const std::vector<common::Json>& items, bool overwrite);
  // One flat object per entry, in table order.
  std::vector<common::Json> ExportMappings() const;

 private:
  struct Data {
    MappingTable mappings;
    std::string updatedAt;
    // The file held bytes that do not read as a mapping table; the next save
    // keeps a copy of them before replacing the file.
    bool corrupt = false;
  };
  void ensureFile();
  Data load() const;
  void save(Data& data);

  std::string file_;
  mutable std::shared_mutex mu_;
};

inline std::unique_ptr<RoomMapping> NewRoomMapping(std::string file) {
  return std::make_unique<RoomMapping>(std::move(file));
}

}  // namespace velmaro::checkinadmin
