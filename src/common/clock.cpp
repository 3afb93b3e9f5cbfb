#include "common/clock.h"

#include "common/hotel_time.h"
#include "common/per_thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <date/date.h>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace velmaro::common {
namespace {

std::atomic<TimePoint (*)()> gNow{nullptr};

#ifdef _WIN32
const char* currentTZ() { return std::getenv("TZ"); }

// Windows' C library keeps its zone per process and reads it under its own
// lock; its _s forms have the arguments swapped, and struct tm no offset.
LocalTime localParts(TimePoint t) {
  static std::once_flag once;
  std::call_once(once, [] { _tzset(); });
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_s(&tm, &secs);
  std::tm copy = tm;
  return LocalTime{.year = tm.tm_year + 1900,
                   .month = tm.tm_mon + 1,
                   .day = tm.tm_mday,
                   .hour = tm.tm_hour,
                   .minute = tm.tm_min,
                   .second = tm.tm_sec,
                   .offset = static_cast<long>(_mkgmtime(&copy) - secs)};
}
#else
// TZ, as getenv reads it, but without a scan of the whole environment on
// every call: each thread remembers where TZ stood in `environ` (or, when it
// is unset, where the environment ended) and scans again only when that
// place no longer holds what it did. setenv, putenv and unsetenv change an
// entry's pointer, append at the end or shift entries down, and each of
// those leaves the remembered place different.
const char* currentTZ() {
  struct Seen {
    char** env = nullptr;
    std::size_t at = 0;           // TZ's index, or the count of entries when unset
    const char* entry = nullptr;  // environ[at] when set, the last entry when unset
    bool set = false;
  };
  thread_local Seen seen;
  char** const env = environ;
  if (env != nullptr && env == seen.env) {
    if (seen.set) {
      const char* e = env[seen.at];
      if (e == seen.entry && e[0] == 'T' && e[1] == 'Z' && e[2] == '=') return e + 3;
    } else if (env[seen.at] == nullptr && (seen.at == 0 ? true : env[seen.at - 1] == seen.entry)) {
      return nullptr;
    }
  }
  seen = Seen{};
  if (env == nullptr) return std::getenv("TZ");
  std::size_t i = 0;
  for (; env[i] != nullptr; ++i) {
    const char* e = env[i];
    if (e[0] == 'T' && e[1] == 'Z' && e[2] == '=') {
      seen = Seen{.env = env, .at = i, .entry = e, .set = true};
      return e + 3;
    }
  }
  seen = Seen{.env = env, .at = i, .entry = i == 0 ? nullptr : env[i - 1], .set = false};
  return nullptr;
}

// The machine's zone for one value of TZ. The C library's own zone state is
// not used: localtime_r and mktime read and replace it under a lock of their
// own while other threads are in the middle of reading it.
struct MachineZone {
  bool tzSet = false;
  std::string tz;
  TimeZone zone;

  bool Matches(const char* current) const { return tzSet == (current != nullptr) && (!tzSet || tz == current); }
};

// The zone for the current TZ, read on the first stamp and again only when TZ
// changes (which a program does, if at all, before its threads start). Each
// thread keeps the one it last used, so a stamp takes no lock.
const TimeZone& machineZone() {
  static std::mutex mu;
  static std::shared_ptr<const MachineZone> current;  // guarded by mu
  static PerThread<std::shared_ptr<const MachineZone> > perThread;
  std::shared_ptr<const MachineZone>& mine = perThread.Get();
  const char* tz = currentTZ();
  if (!mine || !mine->Matches(tz)) {
    std::lock_guard lock(mu);
    if (!current || !current->Matches(tz)) {
      current = std::make_shared<const MachineZone>(
          MachineZone{.tzSet = tz != nullptr, .tz = tz != nullptr ? tz : "", .zone = TimeZone::Machine(tz)});
    }
    mine = current;
  }
  return mine->zone;
}

LocalTime localParts(TimePoint t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto offset = machineZone().Offset(t);
  const auto local = secs + offset;
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{local - day};
  return LocalTime{.year = static_cast<int>(ymd.year()),
                   .month = static_cast<int>(static_cast<unsigned>(ymd.month())),
                   .day = static_cast<int>(static_cast<unsigned>(ymd.day())),
                   .hour = static_cast<int>(hms.hours().count()),
                   .minute = static_cast<int>(hms.minutes().count()),
                   .second = static_cast<int>(hms.seconds().count()),
                   .offset = static_cast<long>(offset.count())};
}
#endif

// Appends `value` (not negative) in decimal, zero-padded to `width` digits.
void appendDigits(std::string& out, long value, int width) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 20);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += digits[--n];
}

// Reads exactly `n` digits at `pos`; -1 when they are not all digits.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  // The range is checked before any character is read. Signs and spaces count as non-digits, so
  // "+5" gives -1.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "YYYY-MM-DDTHH:MM:SS" at the start of `s`, with optional fraction; sets
// `rest` to what follows.
std::optional<TimePoint> parseLocalPart(std::string_view s, std::string_view& rest) {
  // The length test comes first because the tests after it index up to position 16.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  int h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0) return std::nullopt;
  // A leap second written as 60 is refused.
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
  // Rejects days the calendar lacks: 2025-02-29 fails, 2024-02-29 passes.
  if (!ymd.ok()) return std::nullopt;
  std::size_t pos = 19;
  std::chrono::nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Each digit is worth a tenth of the one before: ".25" adds 200,000,000 and 50,000,000 ns.
      // After nine digits the scale is 0, and further digits are consumed but add nothing.
      if (scale > 0) {
        frac += std::chrono::nanoseconds((s[pos] - '0') * scale);
        scale /= 10;
      }
      ++pos;
    }
    // A point with no digit after it is an error.
    if (pos == start) return std::nullopt;
  }
  rest = s.substr(pos);
  date::sys_seconds secs =
      date::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{sec};
  // The clock counts nanoseconds in 64 bits (years 1678-2262): a stamp outside
  // that range is unreadable rather than an overflow.
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()) - std::chrono::hours{48};
  // Checked in whole seconds, before the conversion to the clock's finer unit could overflow. The
  // 48 hours of margin leave room for the fraction and for a zone offset of up to 23:59 applied
  // later.
  if (secs.time_since_epoch() > kLimit || secs.time_since_epoch() < -kLimit) return std::nullopt;
  return std::chrono::time_point_cast<TimePoint::duration>(secs) +
         std::chrono::duration_cast<TimePoint::duration>(frac);
}

std::string localRFC3339(TimePoint t) {
  // The digits by hand, as strftime's locale machinery costs more than the
  // rest together. The clock's range (years 1678-2262) keeps the year at four
  // digits.
  const LocalTime local = localParts(t);
  std::string out;
  out.reserve(25);
  appendDigits(out, local.year, 4);
  out += '-';
  appendDigits(out, local.month, 2);
  out += '-';
  appendDigits(out, local.day, 2);
  out += 'T';
  appendDigits(out, local.hour, 2);
  out += ':';
  appendDigits(out, local.minute, 2);
  out += ':';
  appendDigits(out, local.second, 2);
  long off = local.offset;
  if (off == 0) return out + "Z";
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  appendDigits(out, off / 3600, 2);
  out += ':';
  appendDigits(out, (off % 3600) / 60, 2);
  return out;
}

}  // namespace

TimePoint Now() {
  // The pointer is loaded once, so a reset to null between the test and the call does no harm.
  if (auto fn = gNow.load()) return fn();
  return std::chrono::system_clock::now();
}

void SetNowForTesting(TimePoint (*now)()) { gNow.store(now); }

std::string LocalRFC3339(TimePoint t) {
  // Made on every request the HTNG receiver answers, mostly for a second
  // made before: the last one is kept per thread, and reused for the same
  // second under the same TZ setting (the zone's rules cost the most here).
  struct Last {
    bool valid = false;
    std::time_t secs = 0;
    bool tzSet = false;
    std::string tz;
    std::string stamp;
  };
  static PerThread<Last> perThread;
  Last& last = perThread.Get();
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const char* tz = currentTZ();
  if (last.valid && last.secs == secs && last.tzSet == (tz != nullptr) && (tz == nullptr || last.tz == tz)) {
    return last.stamp;
  }
  last.stamp = localRFC3339(t);
  last.secs = secs;
  last.tzSet = tz != nullptr;
  last.tz = tz != nullptr ? tz : "";
  last.valid = true;
  return last.stamp;
}

std::string UTCStamp(TimePoint t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  std::string out;
  out.reserve(20);
  appendDigits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  appendDigits(out, static_cast<long>(hms.hours().count()), 2);
  out += ':';
  appendDigits(out, static_cast<long>(hms.minutes().count()), 2);
  out += ':';
  appendDigits(out, static_cast<long>(hms.seconds().count()), 2);
  out += 'Z';
  return out;
}

std::string NowUTC() { return UTCStamp(Now()); }

LocalTime LocalParts(TimePoint t) { return localParts(t); }

std::string LocalDate(TimePoint t, int days) {
  const LocalTime local = localParts(t);
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::year{local.year} / local.month / local.day} +
                                        std::chrono::days{days}};
  std::string out;
  out.reserve(10);
  appendDigits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  return out;
}

int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t UnixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::optional<TimePoint> ParseUTCStamp(std::string_view text) {
  // Text with a numeric offset is accepted here too, and converted to UTC. Only text that fails
  // this reading is tried without a zone, and then nothing may follow the seconds or fraction.
  if (auto t = ParseRFC3339(text)) return t;
  std::string_view rest;
  auto t = parseLocalPart(text, rest);
  if (!t || !rest.empty()) return std::nullopt;
  return t;
}

std::optional<TimePoint> ParseRFC3339(std::string_view text) {
  std::string_view rest;
  auto t = parseLocalPart(text, rest);
  if (!t) return std::nullopt;
  if (rest == "Z" || rest == "z") return t;
  // The offset must be exactly a sign, two digits, a colon and two digits; "+0100" is refused.
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return std::nullopt;
  int h = digits(rest, 1, 2), m = digits(rest, 4, 2);
  if (h < 0 || m < 0 || h > 23 || m > 59) return std::nullopt;
  auto offset = std::chrono::hours{h} + std::chrono::minutes{m};
  // A positive offset means local time is ahead of UTC, so it is subtracted: 09:26:53+01:00 is
  // 08:26:53 UTC.
  return rest[0] == '+' ? *t - offset : *t + offset;
}

}  // namespace velmaro::common
