/*
 * Keeps the table of forwarded guest properties in memory and converts it to and from its JSON
 * file. Loading goes through `decode`, which salvages what it can and flags the rest, and saving
 * through EncodeSyncedState; the store is given both as its codec. Changes to the table reach the
 * disk when Save is called, not before. The comparison helpers work on two property sets and touch
 * neither the table nor the lock.
 */
#include "mewsconn/synced_state.h"

#include <utility>

#include "common/files.h"
#include "common/json_store.h"
#include "common/log.h"

namespace velmaro::mewsconn {
namespace {

using common::Json;
using common::OrderedJson;

// Keeps absent (null) and empty text ("") apart in the change record, although the comparison
// treats them as equal.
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

// Looser than the struct's own `==`: an absent sex against "" is equal here but different there.
// It must stay in step with buildChanges, so that equal properties give an empty record.
bool propsEqual(const TrackedProps& stored, const TrackedProps& current) {
  return stored.GuestName == current.GuestName && stored.RoomNumber == current.RoomNumber &&
         stored.CheckoutDate == current.CheckoutDate && stored.Language == current.Language &&
         stored.Sex.value_or("") == current.Sex.value_or("") &&
         stored.Birthday.value_or("") == current.Birthday.value_or("");
}

// Language "de" stored and "en" current, all else equal, gives {"language": {"from": "de", "to":
// "en"}}.
Json buildChanges(const TrackedProps& stored, const TrackedProps& current) {
  Json changes = Json::object();
  auto text = [&](std::string_view key, const std::string& from, const std::string& to) {
    if (from != to) changes[key] = Json{{"from", from}, {"to", to}};
  };
  auto optional = [&](std::string_view key, const std::optional<std::string>& from,
                      const std::optional<std::string>& to) {
    // Absent to "1990-05-01" is recorded with a null "from"; absent to "" is no change and adds no
    // key.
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

std::string EncodeSyncedState(const SyncedTable& data) {
  OrderedJson root = OrderedJson::object();
  for (const auto& [id, props] : data) root[id] = ToJSON(props);  // std::map: ascending byte order
  return common::WriteJSON(root);
}

namespace {

// Text fields: null or a missing key read as empty (sex and birthday as
// absent); another type reads so too but marks the file as not read back
// faithfully.
SyncedTable decode(Json& document, bool& unparsable) {
  SyncedTable data;
  // A null document is a valid empty table, so the flag stays unset.
  if (document.is_null()) return data;
  if (!document.is_object()) {
    unparsable = true;
    return data;
  }
  for (auto& [id, entry] : document.items()) {
    // An entry without properties would stand for a guest with no name.
    if (entry.is_null()) continue;
    if (!entry.is_object()) {
      unparsable = true;
      // One bad entry costs just itself; the loop goes on and keeps the others.
      continue;
    }
    TrackedProps p;
    // A wrong type sets the flag but does not stop the entry from being stored with the fields
    // that could be read.
    p.GuestName = common::GetString(entry, "guest_name", "", &unparsable);
    p.RoomNumber = common::GetString(entry, "room_number", "", &unparsable);
    p.CheckoutDate = common::GetString(entry, "checkout_date", "", &unparsable);
    p.Language = common::GetString(entry, "language", "", &unparsable);
    p.Sex = common::GetText(entry, "sex", &unparsable);
    p.Birthday = common::GetText(entry, "birthday", &unparsable);
    data.emplace(id, std::move(p));
  }
  return data;
}

// Why a file the store found unparsable is so, for the log line.
std::string unparsableReason(const std::string& path) {
  // Reads the file again, because the load reports just a state and no cause. The checks run from
  // the outside in: readable, valid JSON, an object; what passes them all must have failed inside
  // its entries.
  auto text = common::ReadFile(path);
  if (!text) return text.error().message;
  auto parsed = common::ParseJSON(*text, common::kMaxStoredJSONDepth);
  if (!parsed) return "not valid JSON";
  if (!parsed->is_object()) return std::string("expected a JSON object, got ") + parsed->type_name();
  return "entries or values of the wrong type were read as empty";
}

}  // namespace

SyncedState::SyncedState(std::string filePath)
    : store_(std::move(filePath), "mewsconn",
             common::JsonCodec<SyncedTable>{.decode = decode,
                                            .encode = [](SyncedTable& data) { return EncodeSyncedState(data); }}) {}

// The pointer leads into the table: deleting the id or reloading leaves it dangling, and a Put for
// the same id changes what it shows. Use it under the lock, and copy what is needed after release.
const TrackedProps* SyncedState::Find(const std::string& reservationID) const {
  auto it = data_.find(reservationID);
  return it == data_.end() ? nullptr : &it->second;
}

void SyncedState::Put(const std::string& reservationID, TrackedProps props) {
  data_.insert_or_assign(reservationID, std::move(props));
}

// An id that is not in the table is no error; nothing happens.
void SyncedState::Delete(const std::string& reservationID) { data_.erase(reservationID); }

void SyncedState::loadFromDisk() {
  common::Locked lock(*this);
  // Cleared first, so the early returns below leave an empty table and a reload never mixes old
  // entries with new ones.
  data_.clear();
  // Checked before the load, so that Missing further down can't mean a first start without a file.
  if (!common::FileExists(store_.Path())) return;
  common::LoadState state;
  auto loaded = store_.Load(&state);
  switch (state) {
    case common::LoadState::Missing:
      // It exists but could not be read.
      if (auto text = common::ReadFile(store_.Path()); !text) {
        common::Logf("[mewsconn] Could not load synced state: {}", text.error().message);
      }
      return;
    case common::LoadState::Unparsable:
      common::Logf("[mewsconn] Could not parse synced state: {}", unparsableReason(store_.Path()));
      // Goes on to the assignment below rather than returning: the entries `decode` salvaged are
      // still taken over.
      break;
    case common::LoadState::Parsed:
      break;
  }
  data_ = *loaded;
}

bool SyncedState::Save() {
  // The directory has to exist before the store can write into it; if it can't be made, the write
  // is not tried.
  if (auto r = common::MakeDirs(common::DirName(store_.Path())); !r) {
    common::Logf("[mewsconn] Could not create state directory: {}", r.error().message);
    return false;
  }
  // Writes the full table rather than a difference, so a later successful Save also covers changes
  // that a failed one left off the disk.
  if (auto r = store_.Save(data_); !r) {
    common::Logf("[mewsconn] Could not save synced state: {}", r.error().message);
    return false;
  }
  return true;
}

}  // namespace velmaro::mewsconn
