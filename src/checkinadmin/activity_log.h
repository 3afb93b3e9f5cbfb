#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/json_store.h"
#include "common/thread_annotations.h"

namespace velmaro::checkinadmin {

// What a stay event relayed besides its rooms, guest and reservation: kept
// in the event's "extra_data", so a retry sends the stay again as it came.
struct RelayedStay {
  std::string CheckinDate{};
  std::string CheckoutDate{};
  std::string Language = "en-US";
  std::string Sex{};       // "" when unknown
  common::Json Changes{};  // null unless the stay reported a change

  bool operator==(const RelayedStay&) const = default;
};

// "extra_data" as {"checkin_date", "checkout_date", "language", "sex",
// "changes"}, the keys of the stay notification. Reading takes text keys
// only when they are text (else the defaults), and "changes" as it stands;
// anything but an object reads as the defaults. Events written before "sex"
// was kept read as a guest of unknown sex.
void to_json(common::Json& json, const RelayedStay& stay);
void from_json(const common::Json& json, RelayedStay& stay);

// One activity record. Json fields hold any JSON value (null when unset).
struct Event {
  std::string ID{};
  std::string Timestamp{};
  std::string Type{};
  std::string MewsRoom{};
  common::Json CMNDRoom{};
  std::string GuestName{};
  std::string ReservationID{};
  std::string Status{};
  common::Json Error{};
  common::Json CMNDResponse{};
  common::Json ExtraData{};  // left out of the file when null
  std::string UpdatedAt{};   // left out of the file when empty
};

// Event in its file and reply form: keys in the declared order.
common::OrderedJson EventToJSON(const Event& event);

inline constexpr std::size_t kMaxEvents = 1000;

// "evt_" + 12 lower-case hex digits from the cryptographic random source.
std::string generateEventID();

// The activity log, kept only in "activity.json", newest first, capped at
// kMaxEvents. One mutex serialises every operation, reads included. Every
// operation reads the file; it is parsed only when its bytes differ from
// those last read or written, so hand edits and other writers are seen at
// once while the common case skips parsing ~650 KB per call. Changes return
// the write's outcome: a failure is logged here, and the requester is not told.
class ActivityLog {
 public:
  explicit ActivityLog(std::string file);

  // Records `event` as the newest, with a fresh ID and the current UTC stamp
  // (its ID, Timestamp and UpdatedAt are replaced). value: the new ID.
  common::Saved<std::string> LogEvent(Event event);
  std::optional<Event> GetEvent(const std::string& id) const;
  // The listings take a limit of at least 1; a smaller one is read as 1.
  // Results run newest first.
  std::vector<Event> GetRecentEvents(int64_t limit) const;
  std::vector<Event> GetEventsByStatus(const std::string& status, int64_t limit) const;
  // Events whose Mews room equals `room` or whose CMND room is that text.
  std::vector<Event> GetEventsByRoom(const std::string& room, int64_t limit) const;
  // value: the event was found; sets status, error, response and updated_at.
  common::Saved<bool> UpdateEventStatus(const std::string& id, const std::string& status, const common::Json& error,
                                        const common::Json& cmndResponse);
  // Removes events stamped at or before now - `days` days (a negative `days`
  // puts the cut-off in the future); events whose stamp cannot be read stay.
  // value: how many were removed; the file is rewritten only then.
  common::Saved<int64_t> CleanupOldEvents(int64_t days);
  // {"total", "success", "failed", "pending", "success_rate", "last_24h"}.
  common::Json GetStatistics() const;

 private:
  // The log as last read or written. `texts` holds each event as it stands
  // in the file (empty: not rendered yet), so a change re-renders only the
  // events it touched.
  struct Snapshot {
    std::vector<Event> events;
    std::vector<std::string> texts;
  };

  static std::string encode(Snapshot& snap);
  // Changes the log under mu_; `edit` returns whether to write. Logs a
  // failed write.
  template <typename Edit>
  [[nodiscard]] common::Result<void> change(Edit&& edit) REQUIRES(mu_);

  mutable common::Mutex mu_;
  common::JsonStore<Snapshot> file_ GUARDED_BY(mu_);
};

inline std::unique_ptr<ActivityLog> NewActivityLog(std::string file) {
  return std::make_unique<ActivityLog>(std::move(file));
}

}  // namespace velmaro::checkinadmin
