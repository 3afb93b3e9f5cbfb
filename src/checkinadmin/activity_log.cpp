#include "checkinadmin/activity_log.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/files.h"
#include "common/log.h"
#include "common/random.h"
#include "contracts/stay.h"

namespace velmaro::checkinadmin {
namespace {

// Nested values keep their keys in byte order inside the declared-order record.
common::OrderedJson toOrdered(const common::Json& value) {
  using Type = common::Json::value_t;
  // Recurses through objects and arrays; scalars are copied with their exact number kind, so a
  // large unsigned value or a fraction is not squeezed into a signed integer.
  switch (value.type()) {
    case Type::object: {
      common::OrderedJson out = common::OrderedJson::object();
      // Keys are unique: append rather than look each one up first.
      auto& fields = out.get_ref<common::OrderedJson::object_t&>();
      fields.reserve(value.size());
      for (const auto& [key, item] : value.items()) fields.emplace_back(key, toOrdered(item));
      return out;
    }
    case Type::array: {
      common::OrderedJson out = common::OrderedJson::array();
      for (const auto& item : value) out.push_back(toOrdered(item));
      return out;
    }
    case Type::string:
      return value.get_ref<const std::string&>();
    case Type::boolean:
      return value.get<bool>();
    case Type::number_integer:
      return value.get<std::int64_t>();
    case Type::number_unsigned:
      return value.get<std::uint64_t>();
    case Type::number_float:
      return value.get<double>();
    // Null lands here, as does any kind without a case above.
    default:
      return nullptr;
  }
}

// A stored event: text fields take text, null or missing read as empty; any
// other type reads as empty too but marks the file as lossy.
Event eventFromJSON(common::Json& obj, bool& unparsable) {
  Event e;
  e.ID = common::TakeString(obj, "id", &unparsable);
  e.Timestamp = common::TakeString(obj, "timestamp", &unparsable);
  e.Type = common::TakeString(obj, "type", &unparsable);
  e.MewsRoom = common::TakeString(obj, "mews_room", &unparsable);
  // The four fields read with TakeAny accept any JSON type, so they are given no flag and cannot
  // mark the file as lossy.
  e.CMNDRoom = common::TakeAny(obj, "cmnd_room");
  e.GuestName = common::TakeString(obj, "guest_name", &unparsable);
  e.ReservationID = common::TakeString(obj, "reservation_id", &unparsable);
  e.Status = common::TakeString(obj, "status", &unparsable);
  e.Error = common::TakeAny(obj, "error");
  e.CMNDResponse = common::TakeAny(obj, "cmnd_response");
  e.ExtraData = common::TakeAny(obj, "extra_data");
  e.UpdatedAt = common::TakeString(obj, "updated_at", &unparsable);
  return e;
}

// now - days*24h, clamped to the clock's range instead of overflowing, so an
// operator's absurd "days" removes nothing (huge) or everything (very negative).
common::TimePoint cutoffFor(common::TimePoint now, std::int64_t days) {
  using std::chrono::nanoseconds;
  constexpr std::int64_t kDayNanos = 86'400'000'000'000;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t nowNanos = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  std::int64_t span = 0;
  // About 106751 days is the most that fits in 64-bit nanoseconds. 200000 days overflows, so the
  // span becomes kMax and the cut-off lands some 292 years before now, older than any real event.
  if (__builtin_mul_overflow(days, kDayNanos, &span)) span = days > 0 ? kMax : kMin;
  std::int64_t cut = 0;
  // With -200000 days the span is kMin, and subtracting it from a present-day clock overflows
  // upwards. The cut-off then becomes kMax, which every readable stamp is at or before.
  if (__builtin_sub_overflow(nowNanos, span, &cut)) cut = span > 0 ? kMin : kMax;
  return common::TimePoint(std::chrono::duration_cast<common::TimePoint::duration>(nanoseconds(cut)));
}

// The test comes before the cast because a negative limit would otherwise turn into a huge
// unsigned count; 0 and -5 both give 1.
std::size_t atLeastOne(std::int64_t limit) { return limit < 1 ? 1 : static_cast<std::size_t>(limit); }

}  // namespace

void to_json(common::Json& json, const RelayedStay& stay) {
  namespace keys = contracts::stay_keys;
  json = common::Json{{keys::kCheckinDate, stay.CheckinDate},
                      {keys::kCheckoutDate, stay.CheckoutDate},
                      {keys::kLanguage, stay.Language},
                      {keys::kSex, stay.Sex},
                      {keys::kChanges, stay.Changes}};
}

void from_json(const common::Json& json, RelayedStay& stay) {
  namespace keys = contracts::stay_keys;
  // Resetting first makes the struct's defaults the fallback for the reads below, and leaves
  // nothing from an earlier use of the target.
  stay = RelayedStay{};
  if (!json.is_object()) return;
  stay.CheckinDate = common::GetString(json, keys::kCheckinDate, stay.CheckinDate);
  stay.CheckoutDate = common::GetString(json, keys::kCheckoutDate, stay.CheckoutDate);
  stay.Language = common::GetString(json, keys::kLanguage, stay.Language);
  stay.Sex = common::GetString(json, keys::kSex, stay.Sex);
  if (auto changes = json.find(keys::kChanges); changes != json.end()) stay.Changes = *changes;
}

// Appends straight to the object's storage, so the order of these lines is the key order in the
// output. No lookup takes place, so each key must be appended only once.
common::OrderedJson EventToJSON(const Event& event) {
  common::OrderedJson out = common::OrderedJson::object();
  auto& fields = out.get_ref<common::OrderedJson::object_t&>();
  // Twelve is the number of fields when both optional ones, extra_data and updated_at, are
  // present.
  fields.reserve(12);
  fields.emplace_back("id", event.ID);
  fields.emplace_back("timestamp", event.Timestamp);
  fields.emplace_back("type", event.Type);
  fields.emplace_back("mews_room", event.MewsRoom);
  fields.emplace_back("cmnd_room", toOrdered(event.CMNDRoom));
  fields.emplace_back("guest_name", event.GuestName);
  fields.emplace_back("reservation_id", event.ReservationID);
  fields.emplace_back("status", event.Status);
  fields.emplace_back("error", toOrdered(event.Error));
  fields.emplace_back("cmnd_response", toOrdered(event.CMNDResponse));
  if (!event.ExtraData.is_null()) fields.emplace_back("extra_data", toOrdered(event.ExtraData));
  if (!event.UpdatedAt.empty()) fields.emplace_back("updated_at", event.UpdatedAt);
  return out;
}

std::string generateEventID() {
  auto hex = common::RandomHex(6);
  if (hex) return "evt_" + *hex;
  // The random source failed (should not happen). Mix the clock with a
  // process-wide counter so IDs stay distinct; LogEvent also re-draws an ID
  // that the log already holds.
  static std::atomic<std::uint64_t> counter{0};
  static std::atomic<bool> reported{false};
  // exchange returns the previous value, so just the first failure in the process is logged, even
  // when several threads fail at once.
  if (!reported.exchange(true)) {
    common::Logf("[checkin-admin] Random source failed ({}); event IDs fall back to clock and counter",
                 hex.error().message);
  }
  // The counter separates calls that read the same clock value.
  std::uint64_t x =
      static_cast<std::uint64_t>(common::UnixNanos(common::Now())) + counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL;
  // This is the SplitMix64 finaliser. Each step can be inverted, so different inputs still differ
  // after it; two IDs can only coincide through the cut to 48 bits below.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  x ^= x >> 31;
  // 48 bits padded with zeros give 12 hex digits, the same shape as an ID from the random source.
  return fmt::format("evt_{:012x}", x & 0xFFFF'FFFF'FFFFULL);
}

ActivityLog::ActivityLog(std::string file)
    : file_(std::move(file), "checkin-admin",
            {.decode =
                 [](common::Json& root, bool& unparsable) {
                   // Decoding keeps whatever it can read. Anything it has to drop sets unparsable,
                   // so the loss is reported to the store and not passed over.
                   Snapshot snap;
                   if (!root.is_object()) {
                     unparsable = true;
                     return snap;
                   }
                   // A missing or null list is an empty log and not a loss, so the flag stays as
                   // it was.
                   if (auto list = root.find("events"); list != root.end() && !list->is_null()) {
                     if (!list->is_array()) {
                       unparsable = true;
                     } else {
                       snap.events.reserve(list->size());
                       for (auto& item : *list) {
                         if (!item.is_object()) {
                           unparsable = true;
                           continue;
                         }
                         snap.events.push_back(eventFromJSON(item, unparsable));
                       }
                     }
                   }
                   // The texts start out empty, so the first write after a parse renders every
                   // event, and later ones render only what changed.
                   snap.texts.resize(snap.events.size());
                   return snap;
                 },
             .encode = [](Snapshot& snap) { return encode(snap); }}) {
  // A failure here is logged and construction still completes.
  if (auto created = file_.EnsureFile(Snapshot{}); !created) {
    common::Logf("[checkin-admin] Failed to save activity log: {}", created.error().message);
  }
}

std::string ActivityLog::encode(Snapshot& snap) {
  // Without this case the frame below would put a blank line between the brackets of an empty
  // list.
  if (snap.events.empty()) return "{\n  \"events\": []\n}";
  // The opening and closing lines take 22 bytes, within these 32, and the 2 added for each event
  // cover its comma and newline, so the output is built without growing.
  std::size_t size = 32;
  for (std::size_t i = 0; i < snap.events.size(); ++i) {
    if (snap.texts[i].empty()) {
      // The event as the whole-document writer would lay it out two levels deep.
      std::string text = "    " + common::WriteJSON(EventToJSON(snap.events[i]), 2);
      // Line breaks inside strings are escaped in JSON, so every newline found is layout and can
      // be indented. The search resumes 5 characters on, past the newline and the 4 spaces just
      // inserted: a newline at 10 puts spaces at 11 to 14, and the search goes on from 15.
      for (std::size_t pos = text.find('\n'); pos != std::string::npos; pos = text.find('\n', pos + 5)) {
        text.insert(pos + 1, "    ");
      }
      // The rendered text stays in the snapshot for the next write to reuse.
      snap.texts[i] = std::move(text);
    }
    size += snap.texts[i].size() + 2;
  }
  std::string out;
  out.reserve(size);
  out += "{\n  \"events\": [\n";
  for (std::size_t i = 0; i < snap.texts.size(); ++i) {
    if (i > 0) out += ",\n";
    out += snap.texts[i];
  }
  out += "\n  ]\n}";
  return out;
}

template <typename Edit>
common::Result<void> ActivityLog::change(Edit&& edit) {
  // The edit runs under the caller's lock on mu_, so it must not call a public method of this
  // class: the mutex is not recursive.
  auto written = file_.Change([&](Snapshot& snap, common::LoadState) { return edit(snap); });
  if (!written) common::Logf("[checkin-admin] Failed to save activity log: {}", written.error().message);
  return written;
}

common::Saved<std::string> ActivityLog::LogEvent(Event event) {
  event.ID = generateEventID();
  event.Timestamp = common::NowUTC();
  event.UpdatedAt.clear();
  common::Locked lock(mu_);
  std::string id;
  auto written = change([&](Snapshot& snap) {
    const auto taken = [&](const std::string& candidate) {
      return std::any_of(snap.events.begin(), snap.events.end(), [&](const Event& e) { return e.ID == candidate; });
    };
    while (taken(event.ID)) event.ID = generateEventID();
    id = event.ID;
    snap.events.insert(snap.events.begin(), std::move(event));
    snap.texts.insert(snap.texts.begin(), std::string());
    if (snap.events.size() > kMaxEvents) {
      snap.events.resize(kMaxEvents);
      snap.texts.resize(kMaxEvents);
    }
    return true;
  });
  return {std::move(id), std::move(written)};
}

std::optional<Event> ActivityLog::GetEvent(const std::string& id) const {
  common::Locked lock(mu_);
  for (const auto& e : file_.Load()->events) {
    if (e.ID == id) return e;
  }
  return std::nullopt;
}

std::vector<Event> ActivityLog::GetRecentEvents(std::int64_t limit) const {
  common::Locked lock(mu_);
  const auto snap = file_.Load();
  const auto& events = snap->events;
  const std::size_t n = std::min(events.size(), atLeastOne(limit));
  return std::vector<Event>(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<Event> ActivityLog::GetEventsByStatus(const std::string& status, std::int64_t limit) const {
  const std::size_t max = atLeastOne(limit);
  common::Locked lock(mu_);
  const auto snap = file_.Load();
  std::vector<Event> out;
  for (const auto& e : snap->events) {
    if (e.Status != status) continue;
    out.push_back(e);
    if (out.size() >= max) break;
  }
  return out;
}

std::vector<Event> ActivityLog::GetEventsByRoom(const std::string& room, std::int64_t limit) const {
  const std::size_t max = atLeastOne(limit);
  common::Locked lock(mu_);
  const auto snap = file_.Load();
  std::vector<Event> out;
  for (const auto& e : snap->events) {
    const bool cmndMatch = e.CMNDRoom.is_string() && e.CMNDRoom.get_ref<const std::string&>() == room;
    if (e.MewsRoom != room && !cmndMatch) continue;
    out.push_back(e);
    if (out.size() >= max) break;
  }
  return out;
}

common::Saved<bool> ActivityLog::UpdateEventStatus(const std::string& id, const std::string& status,
                                                   const common::Json& error, const common::Json& cmndResponse) {
  const std::string now = common::NowUTC();
  common::Locked lock(mu_);
  bool found = false;
  auto written = change([&](Snapshot& snap) {
    const auto it = std::find_if(snap.events.begin(), snap.events.end(), [&](const Event& e) { return e.ID == id; });
    if (it == snap.events.end()) return false;
    found = true;
    it->Status = status;
    it->Error = error;
    it->CMNDResponse = cmndResponse;
    it->UpdatedAt = now;
    snap.texts[static_cast<std::size_t>(it - snap.events.begin())].clear();
    return true;
  });
  return {found, std::move(written)};
}

common::Saved<std::int64_t> ActivityLog::CleanupOldEvents(std::int64_t days) {
  const common::TimePoint cutoff = cutoffFor(common::Now(), days);
  common::Locked lock(mu_);
  std::int64_t removed = 0;
  auto written = change([&](Snapshot& snap) {
    std::vector<Event> kept;
    std::vector<std::string> keptTexts;
    for (std::size_t i = 0; i < snap.events.size(); ++i) {
      const auto stamp = common::ParseUTCStamp(snap.events[i].Timestamp);
      if (stamp && *stamp <= cutoff) continue;
      kept.push_back(std::move(snap.events[i]));
      keptTexts.push_back(std::move(snap.texts[i]));
    }
    removed = static_cast<std::int64_t>(snap.events.size() - kept.size());
    snap.events = std::move(kept);
    snap.texts = std::move(keptTexts);
    return removed > 0;
  });
  return {removed, std::move(written)};
}

common::Json ActivityLog::GetStatistics() const {
  const common::TimePoint dayAgo = common::Now() - std::chrono::hours(24);
  common::Locked lock(mu_);
  const auto snap = file_.Load();
  const std::vector<Event>& events = snap->events;
  std::int64_t success = 0, failed = 0, pending = 0, recent = 0;
  for (const auto& e : events) {
    if (e.Status == "success") ++success;
    if (e.Status == "failed") ++failed;
    if (e.Status == "pending") ++pending;
    if (const auto stamp = common::ParseUTCStamp(e.Timestamp); stamp && *stamp > dayAgo) ++recent;
  }
  const auto total = static_cast<std::int64_t>(events.size());
  // Percentage with one decimal, halves rounded away from zero (2 of 3 -> 66.7).
  const double rate =
      total == 0 ? 0.0 : std::round(static_cast<double>(success) * 1000.0 / static_cast<double>(total)) / 10.0;
  return common::Json{{"total", total},     {"success", success},   {"failed", failed},
                      {"pending", pending}, {"success_rate", rate}, {"last_24h", recent}};
}

}  // namespace velmaro::checkinadmin
