#include "common/hotel_time.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "common/tzdata.h"

#include <date/date.h>
#include <fmt/format.h>

// Our own reader of the database rather than the date library's tz part: that
// one reads the OS database on Linux but needs the text sources and a Windows
// name table at run time on Windows, and its POSIX rule reader (ptz.h) takes
// neither the signed nor the three-digit hours that current footers use
// ("<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "IST-2IDT,M3.4.4/26,M10.5.0").

namespace velmaro::common {
namespace {

constexpr int32_t kHour = 3600;
// Far above any zone file (the largest are a few kilobytes).
constexpr std::size_t kMaxFileSize = 1 << 20;

// One end of daylight time in a POSIX TZ rule: a day of the year and the
// local time of day of the change.
struct ChangeDay {
  enum class Kind { Julian, ZeroBased, MonthWeek };
  Kind kind = Kind::MonthWeek;
  int day = 0;               // Jn: 1-365, never counting 29 February; n: 0-365; Mm.w.d: the weekday, 0 = Sunday
  int month = 0;             // Mm.w.d only: 1-12
  int week = 0;              // Mm.w.d only: 1-4, or 5 for the last such weekday
  int32_t time = 2 * kHour;  // seconds after local midnight; RFC 8536 allows -167 to 167 hours

  // The instant of the change in `year`, reckoned in a local time that is
  // `offset` seconds east of UTC.
  int64_t At(int year, int32_t offset) const {
    using date::January;
    const date::year y{year};
    date::sys_days d;
    switch (kind) {
      case Kind::Julian:
        d = date::sys_days{y / January / 1} + date::days{day - 1 + (y.is_leap() && day >= 60 ? 1 : 0)};
        break;
      case Kind::ZeroBased:
        d = date::sys_days{y / January / 1} + date::days{day};
        break;
      case Kind::MonthWeek: {
        const date::month m{static_cast<unsigned>(month)};
        const date::weekday wd{static_cast<unsigned>(day)};
        d = week == 5 ? date::sys_days{y / m / wd[date::last]}
                      : date::sys_days{y / m / wd[static_cast<unsigned>(week)]};
        break;
      }
    }
    return std::chrono::duration_cast<std::chrono::seconds>(d.time_since_epoch()).count() + time - offset;
  }
};

// The rule of a TZif footer: what the zone does after its last listed
// transition, year after year.
struct PosixRule {
  int32_t standard = 0;  // offsets in seconds east of UTC
  bool hasDaylight = false;
  int32_t daylight = 0;
  ChangeDay start;  // reckoned in standard time
  ChangeDay end;    // reckoned in daylight time

  int32_t OffsetAt(int64_t t) const {
    if (!hasDaylight) return standard;
    const auto local = date::sys_seconds{std::chrono::seconds{t + standard}};
    const int year = static_cast<int>(date::year_month_day{date::floor<date::days>(local)}.year());
    // The changes of the year around `t` and of the years on either side, as
    // rule times of up to a week may move one across New Year. The state at
    // `t` is that of the last change at or before it. At equal instants an end
    // goes before a start, so a rule that ends daylight time just as the next
    // year's begins ("0/0,J365/25") keeps it all year.
    struct Change {
      int64_t at;
      bool toDaylight;
    };
    std::array<Change, 6> changes;
    for (int i = 0; i < 3; ++i) {
      changes[2 * i] = {start.At(year - 1 + i, standard), true};
      changes[2 * i + 1] = {end.At(year - 1 + i, daylight), false};
    }
    std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
      return a.at != b.at ? a.at < b.at : a.toDaylight < b.toDaylight;
    });
    bool inDaylight = false;
    for (const Change& c : changes) {
      if (c.at <= t) inDaylight = c.toDaylight;
    }
    return inDaylight ? daylight : standard;
  }
};

// Reads a POSIX TZ string with the extensions of RFC 8536 section 3.3.1
// (signed rule times of up to 167 hours). A daylight name without a rule is
// refused: zic always writes the rule.
class PosixRuleParser {
 public:
  explicit PosixRuleParser(std::string_view text) : s_(text) {}

  std::optional<PosixRule> Parse() {
    PosixRule rule;
    auto standard = name() ? offset() : std::nullopt;
    if (!standard) return std::nullopt;
    rule.standard = *standard;
    if (done()) return rule;
    if (!name()) return std::nullopt;
    rule.hasDaylight = true;
    rule.daylight = rule.standard + kHour;
    if (!done() && peek() != ',') {
      auto daylight = offset();
      if (!daylight) return std::nullopt;
      rule.daylight = *daylight;
    }
    auto start = eat(',') ? changeDay() : std::nullopt;
    auto end = start && eat(',') ? changeDay() : std::nullopt;
    if (!end || !done()) return std::nullopt;
    rule.start = *start;
    rule.end = *end;
    return rule;
  }

 private:
  bool done() const { return pos_ == s_.size(); }
  char peek() const { return done() ? '\0' : s_[pos_]; }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // 1 to `maxDigits` digits making a number of at most `max`.
  std::optional<int> number(int maxDigits, int max) {
    int value = 0, count = 0;
    while (count < maxDigits && isDigit(peek())) {
      value = value * 10 + (s_[pos_++] - '0');
      ++count;
    }
    if (count == 0 || value > max) return std::nullopt;
    return value;
  }

  // "EST", or "<+0530>" for a name with digits or signs; three or more.
  bool name() {
    std::size_t length = 0;
    if (eat('<')) {
      for (; isAlpha(peek()) || isDigit(peek()) || peek() == '+' || peek() == '-'; ++pos_) ++length;
      return eat('>') && length >= 3;
    }
    for (; isAlpha(peek()); ++pos_) ++length;
    return length >= 3;
  }

  // [+-]h[h][:mm[:ss]] in seconds, hours at most `maxHours`.
  std::optional<int32_t> signedTime(int maxHours) {
    const bool negative = eat('-');
    if (!negative) eat('+');
    auto hours = number(maxHours > 99 ? 3 : 2, maxHours);
    if (!hours) return std::nullopt;
    int32_t seconds = *hours * kHour;
    for (int32_t unit : {60, 1}) {
      if (!eat(':')) break;
      auto part = number(2, 59);
      if (!part) return std::nullopt;
      seconds += *part * unit;
    }
    return negative ? -seconds : seconds;
  }

  // A POSIX offset counts hours west of Greenwich; ours count east.
  std::optional<int32_t> offset() {
    auto west = signedTime(24);
    if (!west) return std::nullopt;
    return -*west;
  }

  std::optional<ChangeDay> changeDay() {
    ChangeDay c;
    std::optional<int> day;
    if (eat('J')) {
      c.kind = ChangeDay::Kind::Julian;
      day = number(3, 365);
      if (day && *day == 0) return std::nullopt;
    } else if (eat('M')) {
      c.kind = ChangeDay::Kind::MonthWeek;
      auto month = number(2, 12);
      auto week = month && eat('.') ? number(1, 5) : std::nullopt;
      day = week && eat('.') ? number(1, 6) : std::nullopt;
      if (!day || *month == 0 || *week == 0) return std::nullopt;
      c.month = *month;
      c.week = *week;
    } else {
      c.kind = ChangeDay::Kind::ZeroBased;
      day = number(3, 365);
    }
    if (!day) return std::nullopt;
    c.day = *day;
    if (eat('/')) {
      auto time = signedTime(167);
      if (!time) return std::nullopt;
      c.time = *time;
    }
    return c;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Big-endian reads over a TZif file; every read checks the length first.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}

  std::size_t Remaining() const { return data_.size() - pos_; }
  bool Skip(uint64_t n) {
    if (n > Remaining()) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  std::string_view Rest() const { return data_.substr(pos_); }
  // Callers check Remaining() before these.
  uint64_t Unsigned(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(data_[pos_++]);
    return v;
  }
  int32_t Int32() { return static_cast<int32_t>(static_cast<uint32_t>(Unsigned(4))); }
  int64_t Int64() { return static_cast<int64_t>(Unsigned(8)); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

struct TZifHeader {
  char version = 0;
  uint64_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;

  // Bytes of the data block that follows, with `timeSize`-byte times.
  uint64_t BlockSize(uint64_t timeSize) const {
    return timecnt * (timeSize + 1) + typecnt * 6 + charcnt + leapcnt * (timeSize + 4) + isstdcnt + isutcnt;
  }
};

std::optional<TZifHeader> readHeader(ByteReader& r) {
  if (r.Remaining() < 44 || !r.Rest().starts_with("TZif")) return std::nullopt;
  TZifHeader h;
  h.version = r.Rest()[4];
  r.Skip(20);
  for (uint64_t* count : {&h.isutcnt, &h.isstdcnt, &h.leapcnt, &h.timecnt, &h.typecnt, &h.charcnt}) {
    *count = r.Unsigned(4);
  }
  return h;
}

}  // namespace

struct TimeZone::Rules {
  std::vector<int64_t> transitions;  // UTC seconds, strictly ascending
  std::vector<int32_t> offsets;      // the offset from each transition on
  int32_t initial = 0;               // the offset before the first transition
  // From the last transition on (or always, without transitions); without it
  // the last transition's offset stays.
  std::optional<PosixRule> footer;

  int32_t OffsetAt(int64_t t) const {
    if (transitions.empty() || t >= transitions.back()) {
      if (footer) return footer->OffsetAt(t);
      return transitions.empty() ? initial : offsets.back();
    }
    auto next = std::upper_bound(transitions.begin(), transitions.end(), t);
    if (next == transitions.begin()) return initial;
    return offsets[static_cast<std::size_t>(std::distance(transitions.begin(), next) - 1)];
  }
};

namespace {

// The rules of TZif data (RFC 8536): the version 1 part is skipped, the
// 64-bit part and its footer read and checked. Data counting leap seconds
// (the "right/" zones) is refused, its instants not being UTC.
std::shared_ptr<const TimeZone::Rules> parseTZif(std::string_view data) {
  ByteReader r(data);
  auto v1 = readHeader(r);
  if (!v1 || v1->version < '2' || !r.Skip(v1->BlockSize(4))) return nullptr;
  auto h = readHeader(r);
  if (!h || h->typecnt == 0 || h->charcnt == 0 || h->leapcnt != 0) return nullptr;
  if ((h->isstdcnt != 0 && h->isstdcnt != h->typecnt) || (h->isutcnt != 0 && h->isutcnt != h->typecnt)) {
    return nullptr;
  }
  if (h->BlockSize(8) > r.Remaining()) return nullptr;

  auto rules = std::make_shared<TimeZone::Rules>();
  rules->transitions.reserve(h->timecnt);
  for (uint64_t i = 0; i < h->timecnt; ++i) {
    const int64_t at = r.Int64();
    if (!rules->transitions.empty() && at <= rules->transitions.back()) return nullptr;
    rules->transitions.push_back(at);
  }
  std::vector<uint64_t> typeIndex(h->timecnt);
  for (auto& index : typeIndex) {
    index = r.Unsigned(1);
    if (index >= h->typecnt) return nullptr;
  }
  std::vector<int32_t> typeOffset(h->typecnt);
  for (auto& offset : typeOffset) {
    offset = r.Int32();
    const uint64_t isdst = r.Unsigned(1), desigidx = r.Unsigned(1);
    if (offset == std::numeric_limits<int32_t>::min() || isdst > 1 || desigidx >= h->charcnt) return nullptr;
  }
  r.Skip(h->charcnt + h->isstdcnt + h->isutcnt);
  rules->initial = typeOffset[0];
  rules->offsets.reserve(h->timecnt);
  for (uint64_t index : typeIndex) rules->offsets.push_back(typeOffset[index]);

  // The footer: a POSIX TZ string between two newlines, ending the data.
  const std::string_view rest = r.Rest();
  if (rest.size() < 2 || rest.front() != '\n' || rest.back() != '\n') return nullptr;
  const std::string_view tz = rest.substr(1, rest.size() - 2);
  if (tz.find('\n') != std::string_view::npos) return nullptr;
  if (!tz.empty()) {
    rules->footer = PosixRuleParser(tz).Parse();
    if (!rules->footer) return nullptr;
  }
  return rules;
}

const tzdata::Zone* builtInZone(std::string_view name) {
  auto it = std::lower_bound(tzdata::kZones.begin(), tzdata::kZones.end(), name,
                             [](const tzdata::Zone& zone, std::string_view n) { return zone.name < n; });
  return it != tzdata::kZones.end() && it->name == name ? &*it : nullptr;
}

#ifndef _WIN32
// The whole of a file no larger than any zone file; nullopt when it cannot be
// read.
std::optional<std::string> readZoneFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(kMaxFileSize + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  const auto length = static_cast<std::size_t>(in.gcount());
  if (in.bad() || length > kMaxFileSize) return std::nullopt;
  data.resize(length);
  return data;
}

// The zone's file in the system's database ($TZDIR, as the C library reads
// it, or /usr/share/zoneinfo). `name` is a relative path.
std::optional<std::string> systemZoneFile(std::string_view name) {
  const char* dir = std::getenv("TZDIR");
  std::string path = dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
  path += '/';
  path += name;
  return readZoneFile(path);
}
#endif

}  // namespace

TimeZone::TimeZone(std::string name, std::shared_ptr<const Rules> rules)
    : name_(std::move(name)), rules_(std::move(rules)) {}

std::optional<TimeZone> TimeZone::Find(std::string_view ianaName) {
  const tzdata::Zone* zone = builtInZone(ianaName);
  if (zone == nullptr) return std::nullopt;
    // Not on Windows: there the compiled-in copy is the database. (Under Wine
    // the Linux folder would even be reachable, and answer differently.)
#ifndef _WIN32
  if (auto file = systemZoneFile(zone->name)) {
    if (auto rules = parseTZif(*file)) return TimeZone(std::string(ianaName), std::move(rules));
  }
#endif
  return FindBuiltIn(ianaName);
}

std::optional<TimeZone> TimeZone::FindBuiltIn(std::string_view ianaName) {
  const tzdata::Zone* zone = builtInZone(ianaName);
  if (zone == nullptr) return std::nullopt;
  return FromTZif(std::string(ianaName), zone->tzif);
}

std::optional<TimeZone> TimeZone::FromTZif(std::string name, std::string_view tzif) {
  auto rules = parseTZif(tzif);
  if (!rules) return std::nullopt;
  return TimeZone(std::move(name), std::move(rules));
}

std::optional<TimeZone> TimeZone::FromPosixRule(std::string_view rule) {
  auto footer = PosixRuleParser(rule).Parse();
  if (!footer) return std::nullopt;
  auto rules = std::make_shared<Rules>();
  rules->initial = footer->standard;
  rules->footer = *footer;
  return TimeZone(std::string(rule), std::move(rules));
}

TimeZone TimeZone::Machine(const char* tz) {
  if (tz != nullptr && *tz == ':') ++tz;
  if (tz != nullptr && *tz == '\0') return UTC();
#ifdef _WIN32
  if (tz == nullptr) return UTC();
  if (auto zone = FindBuiltIn(tz)) return *zone;
#else
  const std::string_view name = tz != nullptr ? tz : "/etc/localtime";
  // As the C library: a relative name that climbs out of the database is not
  // read.
  const bool safe = name.starts_with('/') || (!name.starts_with("../") && name.find("/../") == std::string_view::npos);
  std::optional<std::string> file;
  if (safe) file = name.starts_with('/') ? readZoneFile(std::string(name)) : systemZoneFile(name);
  if (file) {
    if (auto rules = parseTZif(*file)) return TimeZone(std::string(name), std::move(rules));
  }
  if (tz == nullptr) return UTC();
  if (auto zone = FindBuiltIn(name)) return *zone;
#endif
  if (auto zone = FromPosixRule(tz)) return *zone;
  return UTC();
}

TimeZone TimeZone::UTC() {
  static const auto kRules = std::make_shared<const Rules>();
  return TimeZone("UTC", kRules);
}

std::string_view TimeZone::BuiltInVersion() { return tzdata::kVersion; }

std::chrono::seconds TimeZone::Offset(TimePoint utc) const {
  const auto t = std::chrono::floor<std::chrono::seconds>(utc).time_since_epoch().count();
  return std::chrono::seconds{rules_->OffsetAt(t)};
}

std::string TimeZone::LocalDate(TimePoint utc) const {
  const auto local = std::chrono::floor<std::chrono::seconds>(utc) + Offset(utc);
  const date::year_month_day ymd{date::floor<date::days>(local)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::optional<std::string> DateInZone(std::string_view rfc3339, const TimeZone& zone) {
  auto t = ParseRFC3339(rfc3339);
  if (!t) return std::nullopt;
  return zone.LocalDate(*t);
}

}  // namespace velmaro::common
