#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/json_store.h"
#include "common/thread_annotations.h"

namespace velmaro::cmndsoap {

// One room's occupancy as the gateway last told CMND successfully: what the
// room's TV shows. A vacant room holds empty texts.
struct RoomState {
  bool Occupied = false;
  std::string GuestName{};
  std::string ReservationID{};
  std::string Updated{};  // local RFC 3339 time of the last change
  // The guest's language and the stay's dates as told to CMND; empty in a
  // record written before the gateway kept them.
  std::string Language{};
  std::string CheckinDate{};
  std::string CheckoutDate{};

  bool operator==(const RoomState&) const = default;
};

// Room id -> record; std::map keeps the ids in byte order, as the file does.
using RoomStates = std::map<std::string, RoomState>;

// The gateway's room state file ("cmnd-room-state.json"). The file is the
// state: every operation reads it, and every change rewrites it whole; the
// last value read or written is reused only while the file's bytes are
// exactly as they were, so an unchanged file is not parsed again.
class RoomStateStore {
 public:
  explicit RoomStateStore(std::string filePath);

  // Replaces the room's record with `record`, stamped with the current time.
  // A failed write is logged here and returned; the requester is not told.
  [[nodiscard]] common::Result<void> Update(const std::string& roomID, RoomState record);
  // The same with only occupancy, guest and reservation (the other texts empty).
  [[nodiscard]] common::Result<void> Update(const std::string& roomID, bool occupied, const std::string& guestName,
                                            const std::string& reservationID);

  // One contracts::GatewayRoomState row per requested id, in order,
  // duplicates included ("updated" null for a room without a record). An
  // empty list gives JSON null.
  common::Json GetAll(const std::vector<std::string>& rooms) const;

  // Runs fn on the whole state under the exclusive lock and saves what it
  // returns. The lock is held across fn, CMND calls included, so a batch
  // probe sees and writes one consistent state; fn must not call the store.
  // A failed write is logged here and returned.
  [[nodiscard]] common::Result<void> WithLock(const std::function<RoomStates(RoomStates)>& fn);

  // The whole state; a missing or unparsable file reads as empty.
  RoomStates Load() const;
  // One room's record; nullopt when the store holds none.
  std::optional<RoomState> Find(const std::string& roomID) const;

  // The path is fixed at construction: no lock needed.
  const std::string& FilePath() const NO_THREAD_SAFETY_ANALYSIS { return file_.Path(); }

 private:
  [[nodiscard]] common::Result<void> logged(common::Result<void> written) const;

  mutable common::SharedMutex mu_;
  common::JsonStore<RoomStates> file_ GUARDED_BY(mu_);
};

std::unique_ptr<RoomStateStore> NewRoomStateStore(std::string filePath);

// The file's text: keys sorted, two-blank indent, <>& escaped, no final line
// feed. A record's language and dates are written only when set, so a record
// without them keeps the file's older form.
std::string EncodeRoomStates(const RoomStates& state);
// Parses the file's text; nullopt when it is not an object of room records.
std::optional<RoomStates> DecodeRoomStates(std::string_view text);

}  // namespace velmaro::cmndsoap
