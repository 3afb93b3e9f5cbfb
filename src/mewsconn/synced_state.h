#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/json_store.h"
#include "common/thread_annotations.h"

namespace velmaro::mewsconn {

// The guest properties of one synced reservation as last forwarded. JSON keys
// (state file and change record): "guest_name", "room_number",
// "checkout_date", "language", "sex", "birthday".
struct TrackedProps {
  std::string GuestName;
  std::string RoomNumber;
  std::string CheckoutDate;  // YYYY-MM-DD or "N/A"
  std::string Language;
  std::optional<std::string> Sex;       // written as null when absent
  std::optional<std::string> Birthday;  // YYYY-MM-DD; null when absent

  bool operator==(const TrackedProps&) const = default;
};

// The six keys in declared order, "sex"/"birthday" null when absent.
common::OrderedJson ToJSON(const TrackedProps& props);

// True when all six properties are equal byte for byte; an absent sex or
// birthday compares as empty text.
bool propsEqual(const TrackedProps& stored, const TrackedProps& current);

// The change record: one entry {"from": stored, "to": current} per property
// that differs (same comparison as propsEqual), under its JSON key; sex and
// birthday sides are null when absent. {} when all are equal.
common::Json buildChanges(const TrackedProps& stored, const TrackedProps& current);

using SyncedTable = std::map<std::string, TrackedProps>;

// The connector's memory of what it told the check-in admin: reservation ID
// -> properties forwarded. Kept in memory, saved whole to "synced_state.json"
// (compact, keys in byte order, {} when empty) through the common store
// skeleton: atomically, so a crash leaves the old or the new file, never half
// of one, and a file that could not be parsed is kept beside it as
// "synced_state.json.corrupt-<stamp>" before the next save replaces it.
//
// Locking: the table operations and Save take no lock; the caller holds the
// state's lock around them (the state is the lock: common::Locked). Whoever
// compares and updates holds it from comparison to save, and releases it
// before forwarding.
class CAPABILITY("mutex") SyncedState {
 public:
  explicit SyncedState(std::string filePath);

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

  // Table operations (caller holds the lock).
  const TrackedProps* Find(const std::string& reservationID) const REQUIRES(this);
  void Put(const std::string& reservationID, TrackedProps props) REQUIRES(this);
  void Delete(const std::string& reservationID) REQUIRES(this);
  std::size_t Len() const REQUIRES(this) { return data_.size(); }
  const SyncedTable& Entries() const REQUIRES(this) { return data_; }

  // Fills the table from the file; takes the lock itself. A missing file is
  // an empty state without a log line. Logs "[mewsconn] Could not load synced
  // state: ..." when it cannot be read and "[mewsconn] Could not parse synced
  // state: ..." when it is not a JSON object of entries: text that is not
  // JSON, or not an object, gives an empty table; inside an object, entries
  // whose value is not an object are skipped and wrong-typed values read as
  // empty (absent for sex/birthday) while the rest is kept. JSON null is an
  // empty table.
  void loadFromDisk() EXCLUDES(this);

  // Writes the whole table (caller holds the lock), creating the directory.
  // Logs "[mewsconn] Could not create state directory: ...", "... Could not
  // marshal synced state: ..." or "... Could not save synced state: ...";
  // returns false on any of them. The table is kept as it is either way.
  bool Save() REQUIRES(this);

  const std::string& FilePath() const { return store_.Path(); }

 private:
  std::mutex mu_;
  SyncedTable data_ GUARDED_BY(this);
  common::JsonStore<SyncedTable> store_;
};

// The file form of a table: compact, reservation keys in byte order, entry
// keys in declared order, no final line break.
std::string EncodeSyncedState(const SyncedTable& data);

}  // namespace velmaro::mewsconn
