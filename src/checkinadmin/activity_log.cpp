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

namespace velmaro::checkinadmin {
namespace {

// Nested values keep their keys in byte order inside the declared-order record.
common::OrderedJson toOrdered(const common::Json& value) {
  using Type = common::Json::value_t;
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
    default:
      return nullptr;
  }
}

// A text field of a stored event. Null or missing reads as empty; another
// type (a hand edit) reads as empty as well but marks the file as lossy.
std::string readText(common::Json& obj, const char* key, bool& lossy) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return std::move(it->get_ref<std::string&>());
  lossy = true;
  return "";
}

common::Json takeAny(common::Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? common::Json() : std::move(*it);
}

Event eventFromJSON(common::Json& obj, bool& lossy) {
  Event e;
  e.ID = readText(obj, "id", lossy);
  e.Timestamp = readText(obj, "timestamp", lossy);
  e.Type = readText(obj, "type", lossy);
  e.MewsRoom = readText(obj, "mews_room", lossy);
  e.CMNDRoom = takeAny(obj, "cmnd_room");
  e.GuestName = readText(obj, "guest_name", lossy);
  e.ReservationID = readText(obj, "reservation_id", lossy);
  e.Status = readText(obj, "status", lossy);
  e.Error = takeAny(obj, "error");
  e.CMNDResponse = takeAny(obj, "cmnd_response");
  e.ExtraData = takeAny(obj, "extra_data");
  e.UpdatedAt = readText(obj, "updated_at", lossy);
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
  if (__builtin_mul_overflow(days, kDayNanos, &span)) span = days > 0 ? kMax : kMin;
  std::int64_t cut = 0;
  if (__builtin_sub_overflow(nowNanos, span, &cut)) cut = span > 0 ? kMin : kMax;
  return common::TimePoint(std::chrono::duration_cast<common::TimePoint::duration>(nanoseconds(cut)));
}

std::size_t atLeastOne(std::int64_t limit) { return limit < 1 ? 1 : static_cast<std::size_t>(limit); }

}  // namespace

common::OrderedJson EventToJSON(const Event& event) {
  common::OrderedJson out = common::OrderedJson::object();
  auto& fields = out.get_ref<common::OrderedJson::object_t&>();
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
  if (!reported.exchange(true)) {
    common::Logf("[checkin-admin] Random source failed ({}); event IDs fall back to clock and counter",
                 hex.error().message);
  }
  std::uint64_t x =
      static_cast<std::uint64_t>(common::UnixNanos(common::Now())) + counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return fmt::format("evt_{:012x}", x & 0xFFFF'FFFF'FFFFULL);
}

ActivityLog::ActivityLog(std::string file) : file_(std::move(file)) { ensureFile(); }

void ActivityLog::ensureFile() {
  if (common::FileExists(file_)) return;
  if (auto made = common::MakeDirs(common::DirName(file_), 0755); !made) {
    common::Logf("[checkin-admin] Failed to create directory for {}: {}", file_, made.error().message);
  }
  std::lock_guard lock(mu_);
  snapshot_ = Snapshot{};
  save();
}

ActivityLog::Snapshot& ActivityLog::current() const {
  auto stamp = common::StampOf(file_);
  if (stamp && snapshot_.stamp == stamp) return snapshot_;

  Snapshot fresh;
  fresh.stamp = stamp;
  bool lossy = false;
  if (auto text = common::ReadFile(file_)) {
    auto parsed = common::ParseJSON(*text);
    if (!parsed || !parsed->is_object()) {
      lossy = true;
    } else if (auto list = parsed->find("events"); list != parsed->end() && !list->is_null()) {
      if (!list->is_array()) {
        lossy = true;
      } else {
        fresh.events.reserve(list->size());
        for (auto& item : *list) {
          if (!item.is_object()) {
            lossy = true;
            continue;
          }
          fresh.events.push_back(eventFromJSON(item, lossy));
        }
      }
    }
  } else {
    // Unreadable now; do not trust a stamp we could not read behind.
    fresh.stamp.reset();
  }
  fresh.texts.resize(fresh.events.size());
  fresh.corrupt = lossy;
  snapshot_ = std::move(fresh);
  return snapshot_;
}

void ActivityLog::save() {
  Snapshot& snap = snapshot_;
  if (snap.corrupt) {
    // The file held something that did not read back as a log; keep it for
    // the operator instead of overwriting it silently.
    common::KeepCorruptCopy(file_, "checkin-admin");
  }
  std::string out;
  if (snap.events.empty()) {
    out = "{\n  \"events\": []\n}";
  } else {
    std::size_t size = 32;
    for (std::size_t i = 0; i < snap.events.size(); ++i) {
      if (snap.texts[i].empty()) {
        // The event as the whole-document writer would lay it out two levels deep.
        std::string text = "    " + common::WriteJSON(EventToJSON(snap.events[i]), 2);
        for (std::size_t pos = text.find('\n'); pos != std::string::npos; pos = text.find('\n', pos + 5)) {
          text.insert(pos + 1, "    ");
        }
        snap.texts[i] = std::move(text);
      }
      size += snap.texts[i].size() + 2;
    }
    out.reserve(size);
    out += "{\n  \"events\": [\n";
    for (std::size_t i = 0; i < snap.texts.size(); ++i) {
      if (i > 0) out += ",\n";
      out += snap.texts[i];
    }
    out += "\n  ]\n}";
  }
  if (auto written = common::WriteFileAtomic(file_, out, 0644); !written) {
    common::Logf("[checkin-admin] Failed to save activity log: {}", written.error().message);
    // What is in memory never reached the file: read the file again next time.
    snapshot_ = Snapshot{};
    return;
  }
  snap.corrupt = false;
  snap.stamp = common::StampOf(file_);
}

std::string ActivityLog::LogEvent(const std::string& type, const std::string& mewsRoom, const common::Json& cmndRoom,
                                  const std::string& guestName, const std::string& reservationID,
                                  const std::string& status, const common::Json& error,
                                  const common::Json& cmndResponse, const common::Json& extraData) {
  Event event{generateEventID(), common::NowUTC(), type,  mewsRoom,     cmndRoom,  guestName,
              reservationID,     status,           error, cmndResponse, extraData, ""};
  std::lock_guard lock(mu_);
  Snapshot& snap = current();
  const auto taken = [&](const std::string& id) {
    return std::any_of(snap.events.begin(), snap.events.end(), [&](const Event& e) { return e.ID == id; });
  };
  while (taken(event.ID)) event.ID = generateEventID();
  const std::string id = event.ID;
  snap.events.insert(snap.events.begin(), std::move(event));
  snap.texts.insert(snap.texts.begin(), std::string());
  if (snap.events.size() > kMaxEvents) {
    snap.events.resize(kMaxEvents);
    snap.texts.resize(kMaxEvents);
  }
  save();
  return id;
}

std::optional<Event> ActivityLog::GetEvent(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& e : current().events) {
    if (e.ID == id) return e;
  }
  return std::nullopt;
}

std::vector<Event> ActivityLog::GetRecentEvents(std::int64_t limit) const {
  std::lock_guard lock(mu_);
  const auto& events = current().events;
  const std::size_t n = std::min(events.size(), atLeastOne(limit));
  return std::vector<Event>(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<Event> ActivityLog::GetEventsByStatus(const std::string& status, std::int64_t limit) const {
  const std::size_t max = atLeastOne(limit);
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : current().events) {
    if (e.Status != status) continue;
    out.push_back(e);
    if (out.size() >= max) break;
  }
  return out;
}

std::vector<Event> ActivityLog::GetEventsByRoom(const std::string& room, std::int64_t limit) const {
  const std::size_t max = atLeastOne(limit);
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : current().events) {
    const bool cmndMatch = e.CMNDRoom.is_string() && e.CMNDRoom.get_ref<const std::string&>() == room;
    if (e.MewsRoom != room && !cmndMatch) continue;
    out.push_back(e);
    if (out.size() >= max) break;
  }
  return out;
}

bool ActivityLog::UpdateEventStatus(const std::string& id, const std::string& status, const common::Json& error,
                                    const common::Json& cmndResponse) {
  const std::string now = common::NowUTC();
  std::lock_guard lock(mu_);
  Snapshot& snap = current();
  const auto it = std::find_if(snap.events.begin(), snap.events.end(), [&](const Event& e) { return e.ID == id; });
  if (it == snap.events.end()) return false;
  it->Status = status;
  it->Error = error;
  it->CMNDResponse = cmndResponse;
  it->UpdatedAt = now;
  snap.texts[static_cast<std::size_t>(it - snap.events.begin())].clear();
  save();
  return true;
}

std::int64_t ActivityLog::CleanupOldEvents(std::int64_t days) {
  const common::TimePoint cutoff = cutoffFor(common::Now(), days);
  std::lock_guard lock(mu_);
  Snapshot& snap = current();
  std::vector<Event> kept;
  std::vector<std::string> keptTexts;
  for (std::size_t i = 0; i < snap.events.size(); ++i) {
    const auto stamp = common::ParseUTCStamp(snap.events[i].Timestamp);
    if (stamp && *stamp <= cutoff) continue;
    kept.push_back(std::move(snap.events[i]));
    keptTexts.push_back(std::move(snap.texts[i]));
  }
  const auto removed = static_cast<std::int64_t>(snap.events.size() - kept.size());
  snap.events = std::move(kept);
  snap.texts = std::move(keptTexts);
  if (removed > 0) save();
  return removed;
}

common::Json ActivityLog::GetStatistics() const {
  const common::TimePoint dayAgo = common::Now() - std::chrono::hours(24);
  std::lock_guard lock(mu_);
  const std::vector<Event>& events = current().events;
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
