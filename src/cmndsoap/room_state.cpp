#include "cmndsoap/room_state.h"

#include <mutex>
#include <optional>
#include <utility>

#include "common/clock.h"
#include "common/files.h"
#include "common/log.h"

namespace velmaro::cmndsoap {
namespace {

// A record field may be missing or null (it then keeps its zero value); any
// other type, like a record that is not an object, makes the whole file
// unusable: it reads as empty.
RoomStates decodeRoomStates(common::Json& document, bool& unparsable) {
  if (!document.is_object()) {
    unparsable = true;
    return {};
  }
  RoomStates state;
  for (auto& [room, value] : document.items()) {
    if (!value.is_object()) {
      unparsable = true;
      return {};
    }
    RoomState record{.Occupied = common::GetBool(value, "occupied", false, &unparsable),
                     .GuestName = common::TakeString(value, "guest_name", &unparsable),
                     .ReservationID = common::TakeString(value, "reservation_id", &unparsable),
                     .Updated = common::TakeString(value, "updated", &unparsable)};
    if (unparsable) return {};
    state.emplace(room, std::move(record));
  }
  return state;
}

common::JsonCodec<RoomStates> roomStatesCodec() {
  return {.decode = decodeRoomStates, .encode = [](RoomStates& state) { return EncodeRoomStates(state); }};
}

}  // namespace

std::string EncodeRoomStates(const RoomStates& state) {
  common::OrderedJson file = common::OrderedJson::object();
  // Rooms come sorted and unique from the map: append instead of letting the
  // ordered object search its keys for every insert.
  auto& rooms = file.get_ref<common::OrderedJson::object_t&>();
  rooms.reserve(state.size());
  for (const auto& [room, record] : state) {
    common::OrderedJson entry = common::OrderedJson::object();
    auto& fields = entry.get_ref<common::OrderedJson::object_t&>();
    fields.emplace_back("occupied", record.Occupied);
    fields.emplace_back("guest_name", record.GuestName);
    fields.emplace_back("reservation_id", record.ReservationID);
    fields.emplace_back("updated", record.Updated);
    rooms.emplace_back(room, std::move(entry));
  }
  return common::WriteJSON(file, 2);
}

std::optional<RoomStates> DecodeRoomStates(std::string_view text) {
  auto parsed = common::ParseJSON(text);
  if (!parsed) return std::nullopt;
  bool unparsable = false;
  RoomStates state = decodeRoomStates(*parsed, unparsable);
  if (unparsable) return std::nullopt;
  return state;
}

RoomStateStore::RoomStateStore(std::string filePath) : file_(std::move(filePath), "cmnd-soap", roomStatesCodec()) {}

std::unique_ptr<RoomStateStore> NewRoomStateStore(std::string filePath) {
  return std::make_unique<RoomStateStore>(std::move(filePath));
}

common::Result<void> RoomStateStore::logged(common::Result<void> written) const {
  // The change reached CMND; the operator is told, the requester is not.
  if (!written) common::Logf("[cmnd-soap] could not write {}: {}", file_.Path(), written.error().message);
  return written;
}

RoomStates RoomStateStore::Load() const {
  std::shared_lock lock(mu_);
  return *file_.Load();
}

common::Result<void> RoomStateStore::Update(const std::string& roomID, bool occupied, const std::string& guestName,
                                            const std::string& reservationID) {
  std::unique_lock lock(mu_);
  // An unparsable file is replaced by the changed room only; the store keeps
  // its bytes beside it first, so the other rooms' records are not lost.
  return logged(file_.Change([&](RoomStates& state, common::LoadState) {
    state[roomID] = RoomState{.Occupied = occupied,
                              .GuestName = guestName,
                              .ReservationID = reservationID,
                              .Updated = common::LocalRFC3339(common::Now())};
    return true;
  }));
}

common::Json RoomStateStore::GetAll(const std::vector<std::string>& rooms) const {
  if (rooms.empty()) return nullptr;
  std::shared_lock lock(mu_);
  const auto loaded = file_.Load();
  const RoomStates& state = *loaded;
  common::Json list = common::Json::array();
  for (const std::string& room : rooms) {
    common::Json entry = {
        {"room_id", room}, {"occupied", false}, {"guest_name", ""}, {"reservation_id", ""}, {"updated", nullptr}};
    if (auto it = state.find(room); it != state.end()) {
      entry["occupied"] = it->second.Occupied;
      entry["guest_name"] = it->second.GuestName;
      entry["reservation_id"] = it->second.ReservationID;
      entry["updated"] = it->second.Updated;
    }
    list.push_back(std::move(entry));
  }
  return list;
}

common::Result<void> RoomStateStore::WithLock(const std::function<RoomStates(RoomStates)>& fn) {
  std::unique_lock lock(mu_);
  RoomStates state = *file_.Load();
  return logged(file_.Save(fn(std::move(state))));
}

}  // namespace velmaro::cmndsoap
