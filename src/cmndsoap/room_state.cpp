#include "cmndsoap/room_state.h"

#include <mutex>
#include <optional>
#include <utility>

#include "common/clock.h"
#include "common/files.h"
#include "common/log.h"
#include "contracts/room_state.h"

namespace velmaro::cmndsoap {
namespace {

// The file's record keys are the served row's.
namespace keys = contracts::room_state_keys;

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
    RoomState record{.Occupied = common::GetBool(value, keys::kOccupied, false, &unparsable),
                     .GuestName = common::TakeString(value, keys::kGuestName, &unparsable),
                     .ReservationID = common::TakeString(value, keys::kReservationID, &unparsable),
                     .Updated = common::TakeString(value, keys::kUpdated, &unparsable),
                     .Language = common::TakeString(value, keys::kLanguage, &unparsable),
                     .CheckinDate = common::TakeString(value, keys::kCheckinDate, &unparsable),
                     .CheckoutDate = common::TakeString(value, keys::kCheckoutDate, &unparsable)};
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
    fields.emplace_back(keys::kOccupied, record.Occupied);
    fields.emplace_back(keys::kGuestName, record.GuestName);
    fields.emplace_back(keys::kReservationID, record.ReservationID);
    fields.emplace_back(keys::kUpdated, record.Updated);
    const std::pair<std::string_view, const std::string*> whenSet[] = {{keys::kLanguage, &record.Language},
                                                                       {keys::kCheckinDate, &record.CheckinDate},
                                                                       {keys::kCheckoutDate, &record.CheckoutDate}};
    for (const auto& [key, text] : whenSet) {
      if (!text->empty()) fields.emplace_back(key, *text);
    }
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
  if (!written) common::Logf("[cmnd-soap] could not write {}: {}", FilePath(), written.error().message);
  return written;
}

RoomStates RoomStateStore::Load() const {
  common::SharedLocked lock(mu_);
  return *file_.Load();
}

std::optional<RoomState> RoomStateStore::Find(const std::string& roomID) const {
  common::SharedLocked lock(mu_);
  const auto loaded = file_.Load();
  const auto it = loaded->find(roomID);
  if (it == loaded->end()) return std::nullopt;
  return it->second;
}

common::Result<void> RoomStateStore::Update(const std::string& roomID, RoomState record) {
  record.Updated = common::LocalRFC3339(common::Now());
  common::Locked lock(mu_);
  // An unparsable file is replaced by the changed room only; the store keeps
  // its bytes beside it first, so the other rooms' records are not lost.
  return logged(file_.Change([&](RoomStates& state, common::LoadState) {
    state[roomID] = std::move(record);
    return true;
  }));
}

common::Result<void> RoomStateStore::Update(const std::string& roomID, bool occupied, const std::string& guestName,
                                            const std::string& reservationID) {
  return Update(roomID, RoomState{.Occupied = occupied, .GuestName = guestName, .ReservationID = reservationID});
}

common::Json RoomStateStore::GetAll(const std::vector<std::string>& rooms) const {
  if (rooms.empty()) return nullptr;
  common::SharedLocked lock(mu_);
  const auto loaded = file_.Load();
  const RoomStates& state = *loaded;
  common::Json list = common::Json::array();
  for (const std::string& room : rooms) {
    contracts::GatewayRoomState row{.RoomID = room};
    if (auto it = state.find(room); it != state.end()) {
      const RoomState& record = it->second;
      row.Occupied = record.Occupied;
      row.GuestName = record.GuestName;
      row.ReservationID = record.ReservationID;
      row.Updated = record.Updated;
      row.Language = record.Language;
      row.CheckinDate = record.CheckinDate;
      row.CheckoutDate = record.CheckoutDate;
    }
    list.push_back(row);
  }
  return list;
}

common::Result<void> RoomStateStore::WithLock(const std::function<RoomStates(RoomStates)>& fn) {
  common::Locked lock(mu_);
  RoomStates state = *file_.Load();
  return logged(file_.Save(fn(std::move(state))));
}

}  // namespace velmaro::cmndsoap
