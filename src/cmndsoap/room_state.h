#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/json.h"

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

// The gateway's room state file ("cmnd-room-state.json"). Nothing is cached:
// every operation reads the file anew and every change rewrites it whole, so
// the file is the state.
class RoomStateStore {
 public:
  explicit RoomStateStore(std::string filePath);

  // Replaces the room's record with these values and the current time.
  void Update(const std::string& roomID, bool occupied, const std::string& guestName, const std::string& reservationID);

  // One object per requested id, in order, duplicates included, with
  // "room_id", "occupied", "guest_name", "reservation_id" and "updated"
  // (null for a room without a record). An empty list gives JSON null.
  common::Json GetAll(const std::vector<std::string>& rooms) const;

  // Runs fn on the whole state under the exclusive lock and saves what it
  // returns. The lock is held across fn, CMND calls included, so a batch
  // probe sees and writes one consistent state; fn must not call the store.
  void WithLock(const std::function<RoomStates(RoomStates)>& fn);

  // Unlocked read and write, for the operations above. A missing or
  // unparsable file reads as empty.
  RoomStates loadUnsafe() const;
  void Save(const RoomStates& state) const;

  const std::string& FilePath() const { return filePath_; }

 private:
  // Reads the file; `corrupt` tells a present but unparsable file from a
  // missing one, so its bytes can be kept before it is replaced.
  RoomStates load(bool* corrupt) const;
  void saveReplacing(const RoomStates& state, bool corrupt) const;

  mutable std::shared_mutex mu_;
  std::string filePath_;
};

std::unique_ptr<RoomStateStore> NewRoomStateStore(std::string filePath);

// The file's text: keys sorted, two-blank indent, <>& escaped, no final line feed.
std::string EncodeRoomStates(const RoomStates& state);
// Parses the file's text; nullopt when it is not an object of room records.
std::optional<RoomStates> DecodeRoomStates(std::string_view text);

}  // namespace velmaro::cmndsoap
