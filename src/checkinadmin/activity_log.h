#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/json.h"

namespace velmaro::checkinadmin {

// One activity record. Json fields hold any JSON value (null when unset).
struct Event {
  std::string ID;
  std::string Timestamp;
  std::string Type;
  std::string MewsRoom;
  common::Json CMNDRoom;
  std::string GuestName;
  std::string ReservationID;
  std::string Status;
  common::Json Error;
  common::Json CMNDResponse;
  common::Json ExtraData;  // left out of the file when null
  std::string UpdatedAt;   // left out of the file when empty
};

// Event in its file and reply form: keys in the declared order.
common::OrderedJson EventToJSON(const Event& event);

inline constexpr std::size_t kMaxEvents = 1000;

// "evt_" + 12 lower-case hex digits from the cryptographic random source.
std::string generateEventID();

// The activity log, kept only in "activity.json", newest first, capped at
// kMaxEvents. One mutex serialises every operation, reads included.
class ActivityLog {
 public:
  explicit ActivityLog(std::string file);

  // Returns the new event's ID.
  std::string LogEvent(const std::string& type, const std::string& mewsRoom, const common::Json& cmndRoom,
                       const std::string& guestName, const std::string& reservationID, const std::string& status,
                       const common::Json& error, const common::Json& cmndResponse, const common::Json& extraData);
  std::optional<Event> GetEvent(const std::string& id) const;
  // The listings take a limit of at least 1; a smaller one is read as 1.
  // Results run newest first.
  std::vector<Event> GetRecentEvents(int64_t limit) const;
  std::vector<Event> GetEventsByStatus(const std::string& status, int64_t limit) const;
  // Events whose Mews room equals `room` or whose CMND room is that text.
  std::vector<Event> GetEventsByRoom(const std::string& room, int64_t limit) const;
  // True when the event was found; sets status, error, response and updated_at.
  bool UpdateEventStatus(const std::string& id, const std::string& status, const common::Json& error,
                         const common::Json& cmndResponse);
  // Removes events stamped at or before now - `days` days (a negative `days`
  // puts the cut-off in the future); events whose stamp cannot be read stay.
  // Returns how many were removed; the file is rewritten only then.
  int64_t CleanupOldEvents(int64_t days);
  // {"total", "success", "failed", "pending", "success_rate", "last_24h"}.
  common::Json GetStatistics() const;

 private:
  // The log as last read or written. The file stays the only truth: the
  // snapshot is trusted only while the file's stamp is unchanged, so hand
  // edits and other writers are still seen by the next operation, but the
  // common case skips parsing ~650 KB per call. `texts` holds each event as
  // it stands in the file (empty: not rendered yet), so a change re-renders
  // only the events it touched.
  struct Snapshot {
    std::optional<common::FileStamp> stamp;
    std::vector<Event> events;
    std::vector<std::string> texts;
    // The file held bytes that do not read back faithfully as a log; the next
    // write keeps a copy of them first.
    bool corrupt = false;
  };

  void ensureFile();
  // The current log; the caller holds mu_.
  Snapshot& current() const;
  // Writes the snapshot's events back whole; the caller holds mu_.
  void save();

  std::string file_;
  mutable std::mutex mu_;
  mutable Snapshot snapshot_;
};

inline std::unique_ptr<ActivityLog> NewActivityLog(std::string file) {
  return std::make_unique<ActivityLog>(std::move(file));
}

}  // namespace velmaro::checkinadmin
