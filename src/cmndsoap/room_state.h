#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/json_store.h"

namespace velmaro::cmndsoap {

// One room's occupancy as the gateway last told CMND successfully.
struct RoomState {
  bool Occupied = false;
  std::string GuestName;
  std::string ReservationID;
  std::string Updated;  // local RFC 3339 time of the last change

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

  // Replaces the room's record with these values and the current time. A
  // failed write is logged here and returned; the requester is not told.
  [[nodiscard]] common::Result<void> Update(const std::string& roomID, bool occupied, const std::string& guestName,
                                            const std::string& reservationID);

  // One object per requested id, in order, duplicates included, with
  // "room_id", "occupied", "guest_name", "reservation_id" and "updated"
  // (null for a room without a record). An empty list gives JSON null.
  common::Json GetAll(const std::vector<std::string>& rooms) const;

  // Runs fn on the whole state under the exclusive lock and saves what it
  // returns. The lock is held across fn, CMND calls included, so a batch
  // probe sees and writes one consistent state; fn must not call the store.
  // A failed write is logged here and returned.
  [[nodiscard]] common::Result<void> WithLock(const std::function<RoomStates(RoomStates)>& fn);

  // The whole state; a missing or unparsable file reads as empty.
  RoomStates Load() const;

  const std::string& FilePath() const { return file_.Path(); }

 private:
  [[nodiscard]] common::Result<void> logged(common::Result<void> written) const;

  mutable std::shared_mutex mu_;
  common::JsonStore<RoomStates> file_;
};

std::unique_ptr<RoomStateStore> NewRoomStateStore(std::string filePath);

// The file's text: keys sorted, two-blank indent, <>& escaped, no final line feed.
std::string EncodeRoomStates(const RoomStates& state);
// Parses the file's text; nullopt when it is not an object of room records.
std::optional<RoomStates> DecodeRoomStates(std::string_view text);

}  // namespace velmaro::cmndsoap
