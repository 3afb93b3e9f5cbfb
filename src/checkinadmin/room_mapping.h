#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/json_store.h"
#include "common/thread_annotations.h"

namespace velmaro::checkinadmin {

struct MappingEntry {
  std::string CMNDRoom;
  std::string Description;
};

// Mews room name -> entry; std::map keeps the byte order the file is written in.
using MappingTable = std::map<std::string, MappingEntry>;

struct [[nodiscard]] ImportOutcome {
  int imported = 0;
  std::vector<std::string> errors;
};

// The room mapping, kept only in "room_mappings.json": every operation reads
// the file under the store's reader-writer lock (parsing it only when its
// bytes changed since they were last read or written), and every change
// rewrites it whole (atomically). Changes return the write's outcome: a
// failure is logged here, and the requester is not told.
class RoomMapping {
 public:
  // Opens the store on `file`, creating the file (and its directory) when missing.
  explicit RoomMapping(std::string file);

  // CMND room of a Mews room; empty when there is none.
  std::string GetMapping(const std::string& mewsRoom) const;
  std::optional<MappingEntry> GetMappingDetails(const std::string& mewsRoom) const;
  // Stores the entry, replacing any existing one whole.
  [[nodiscard]] common::Result<void> SetMapping(const std::string& mewsRoom, const std::string& cmndRoom,
                                                const std::string& description);
  // value: true when an entry was removed; nothing is written otherwise.
  common::Saved<bool> DeleteMapping(const std::string& mewsRoom);
  MappingTable GetAllMappings() const;
  // {"updated_at": the file's stamp}.
  common::Json GetMetadata() const;
  // Imports flat objects {"mews_room", "cmnd_room", "description"}; invalid
  // items become "Invalid mapping: <item as compact JSON>" errors.
  common::Saved<ImportOutcome> ImportMappings(const std::vector<common::Json>& items, bool overwrite);
  // One flat object per entry, in table order.
  std::vector<common::Json> ExportMappings() const;

 private:
  struct Data {
    MappingTable mappings;
    std::string updatedAt;
    // The file's top level read as a table (its entries may still be lossy),
    // so updatedAt is the file's own stamp.
    bool stamped = false;
  };
  // Changes the table under the exclusive lock; `edit` returns whether to
  // write. Stamps "updated_at" and logs a failed write.
  template <typename Edit>
  [[nodiscard]] common::Result<void> change(Edit&& edit) REQUIRES(mu_);

  mutable common::SharedMutex mu_;
  common::JsonStore<Data> file_ GUARDED_BY(mu_);
};

inline std::unique_ptr<RoomMapping> NewRoomMapping(std::string file) {
  return std::make_unique<RoomMapping>(std::move(file));
}

}  // namespace velmaro::checkinadmin
