#include "mewsconn/synced_state.h"

#include <utility>

#include "common/files.h"
#include "common/log.h"

namespace velmaro::mewsconn {
namespace {

using common::Json;
using common::OrderedJson;

std::optional<std::string> optionalText(const Json& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json sideOf(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

OrderedJson ToJSON(const TrackedProps& p) {
  OrderedJson j = OrderedJson::object();
  j["guest_name"] = p.GuestName;
  j["room_number"] = p.RoomNumber;
  j["checkout_date"] = p.CheckoutDate;
  j["language"] = p.Language;
  j["sex"] = p.Sex ? OrderedJson(*p.Sex) : OrderedJson(nullptr);
  j["birthday"] = p.Birthday ? OrderedJson(*p.Birthday) : OrderedJson(nullptr);
  return j;
}

TrackedProps TrackedPropsFromJSON(const Json& entry) {
  TrackedProps p;
  p.GuestName = common::GetString(entry, "guest_name");
  p.RoomNumber = common::GetString(entry, "room_number");
  p.CheckoutDate = common::GetString(entry, "checkout_date");
  p.Language = common::GetString(entry, "language");
  p.Sex = optionalText(entry, "sex");
  p.Birthday = optionalText(entry, "birthday");
  return p;
}

bool propsEqual(const TrackedProps& stored, const TrackedProps& current) {
  return stored.GuestName == current.GuestName && stored.RoomNumber == current.RoomNumber &&
         stored.CheckoutDate == current.CheckoutDate && stored.Language == current.Language &&
         stored.Sex.value_or("") == current.Sex.value_or("") &&
         stored.Birthday.value_or("") == current.Birthday.value_or("");
}

Json buildChanges(const TrackedProps& stored, const TrackedProps& current) {
  Json changes = Json::object();
  auto text = [&](std::string_view key, const std::string& from, const std::string& to) {
    if (from != to) changes[key] = Json{{"from", from}, {"to", to}};
  };
  auto optional = [&](std::string_view key, const std::optional<std::string>& from,
                      const std::optional<std::string>& to) {
    if (from.value_or("") != to.value_or("")) changes[key] = Json{{"from", sideOf(from)}, {"to", sideOf(to)}};
  };
  text("guest_name", stored.GuestName, current.GuestName);
  text("room_number", stored.RoomNumber, current.RoomNumber);
  text("checkout_date", stored.CheckoutDate, current.CheckoutDate);
  text("language", stored.Language, current.Language);
  optional("sex", stored.Sex, current.Sex);
  optional("birthday", stored.Birthday, current.Birthday);
  return changes;
}

std::string EncodeSyncedState(const std::map<std::string, TrackedProps>& data) {
  OrderedJson root = OrderedJson::object();
  for (const auto& [id, props] : data) root[id] = ToJSON(props);  // std::map: ascending byte order
  return common::WriteJSON(root);
}

std::optional<std::map<std::string, TrackedProps>> DecodeSyncedState(std::string_view text, std::string* error) {
  auto parsed = common::ParseJSON(text);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) {
    if (error != nullptr)
      *error = parsed ? "expected a JSON object, got " + std::string(parsed->type_name()) : "invalid JSON";
    return std::nullopt;
  }
  std::map<std::string, TrackedProps> data;
  if (parsed->is_null()) return data;
  for (const auto& [id, entry] : parsed->items()) {
    // An entry without properties would look like a guest with an empty name.
    if (!entry.is_object()) continue;
    data.emplace(id, TrackedPropsFromJSON(entry));
  }
  return data;
}

SyncedState::SyncedState(std::string filePath) : filePath_(std::move(filePath)) {}

const TrackedProps* SyncedState::Find(const std::string& reservationID) const {
  auto it = data_.find(reservationID);
  return it == data_.end() ? nullptr : &it->second;
}

void SyncedState::Put(const std::string& reservationID, TrackedProps props) {
  data_.insert_or_assign(reservationID, std::move(props));
}

void SyncedState::Delete(const std::string& reservationID) { data_.erase(reservationID); }

void SyncedState::loadFromDisk() {
  std::lock_guard lock(mu_);
  data_.clear();
  if (!common::FileExists(filePath_)) return;
  auto text = common::ReadFile(filePath_);
  if (!text) {
    common::Logf("[mewsconn] Could not load synced state: {}", text.error().message);
    return;
  }
  std::string error;
  auto decoded = DecodeSyncedState(*text, &error);
  if (!decoded) {
    common::Logf("[mewsconn] Could not parse synced state: {}", error);
    common::KeepCorruptCopy(filePath_, "mewsconn");
    return;
  }
  data_ = std::move(*decoded);
}

bool SyncedState::Save() {
  if (auto r = common::MakeDirs(common::DirName(filePath_)); !r) {
    common::Logf("[mewsconn] Could not create state directory: {}", r.error().message);
    return false;
  }
  std::string encoded;
  try {
    encoded = EncodeSyncedState(data_);
  } catch (const std::exception& e) {
    common::Logf("[mewsconn] Could not marshal synced state: {}", e.what());
    return false;
  }
  if (auto r = common::WriteFileAtomic(filePath_, encoded); !r) {
    common::Logf("[mewsconn] Could not save synced state: {}", r.error().message);
    return false;
  }
  return true;
}

}  // namespace velmaro::mewsconn
