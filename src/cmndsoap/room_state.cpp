#include "cmndsoap/room_state.h"

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/clock.h"
#include "common/files.h"
#include "common/log.h"

namespace velmaro::cmndsoap {
namespace {

// A record field may be missing or null (it then keeps its zero value); any
// other type makes the whole file unusable.
template <typename T>
bool readField(const common::Json& record, const char* key, T& out) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_string()) return false;
  }
  out = it->template get<T>();
  return true;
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
  if (!parsed || !parsed->is_object()) return std::nullopt;
  RoomStates state;
  for (const auto& [room, value] : parsed->items()) {
    if (!value.is_object()) return std::nullopt;
    RoomState record;
    if (!readField(value, "occupied", record.Occupied) || !readField(value, "guest_name", record.GuestName) ||
        !readField(value, "reservation_id", record.ReservationID) || !readField(value, "updated", record.Updated)) {
      return std::nullopt;
    }
    state.emplace(room, std::move(record));
  }
  return state;
}

RoomStateStore::RoomStateStore(std::string filePath) : filePath_(std::move(filePath)) {}

std::unique_ptr<RoomStateStore> NewRoomStateStore(std::string filePath) {
  return std::make_unique<RoomStateStore>(std::move(filePath));
}

RoomStates RoomStateStore::load(bool* corrupt) const {
  if (corrupt) *corrupt = false;
  auto text = common::ReadFile(filePath_);
  if (!text) return {};
  auto state = DecodeRoomStates(*text);
  if (!state) {
    if (corrupt) *corrupt = true;
    return {};
  }
  return std::move(*state);
}

RoomStates RoomStateStore::loadUnsafe() const { return load(nullptr); }

void RoomStateStore::Save(const RoomStates& state) const { saveReplacing(state, false); }

void RoomStateStore::saveReplacing(const RoomStates& state, bool corrupt) const {
  // An unparsable file is about to be replaced by the changed rooms only;
  // keep its bytes beside it so the other rooms' records are not lost.
  if (corrupt) common::KeepCorruptCopy(filePath_, "cmnd-soap");
  // The requester is not told (the change reached CMND); the operator is.
  if (auto written = common::WriteFileAtomic(filePath_, EncodeRoomStates(state), 0644); !written) {
    common::Logf("[cmnd-soap] could not write {}: {}", filePath_, written.error().message);
  }
}

void RoomStateStore::Update(const std::string& roomID, bool occupied, const std::string& guestName,
                            const std::string& reservationID) {
  std::unique_lock lock(mu_);
  bool corrupt = false;
  RoomStates state = load(&corrupt);
  state[roomID] = RoomState{.Occupied = occupied,
                            .GuestName = guestName,
                            .ReservationID = reservationID,
                            .Updated = common::LocalRFC3339(common::Now())};
  saveReplacing(state, corrupt);
}

common::Json RoomStateStore::GetAll(const std::vector<std::string>& rooms) const {
  if (rooms.empty()) return nullptr;
  std::shared_lock lock(mu_);
  RoomStates state = load(nullptr);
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

void RoomStateStore::WithLock(const std::function<RoomStates(RoomStates)>& fn) {
  std::unique_lock lock(mu_);
  bool corrupt = false;
  RoomStates state = load(&corrupt);
  saveReplacing(fn(std::move(state)), corrupt);
}

}  // namespace velmaro::cmndsoap
