#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmaro::common {

using TimePoint = std::chrono::system_clock::time_point;

// The current time. Tests may fix it with SetNowForTesting.
TimePoint Now();
// Installs a replacement clock; nullptr restores the system clock.
void SetNowForTesting(TimePoint (*now)());

// Local time in RFC 3339 with whole seconds and the zone offset
// (2025-03-14T09:26:53+01:00; "Z" when the local zone is UTC).
std::string LocalRFC3339(TimePoint t);
// UTC with whole seconds and a final Z: 2025-03-14T09:26:53Z.
std::string UTCStamp(TimePoint t);
std::string NowUTC();
// Local calendar date of `t` plus `days` days, as YYYY-MM-DD.
std::string LocalDate(TimePoint t, int days = 0);

// The machine's local time of `t`, field by field, with its offset.
//
// Local time is the machine's zone (TZ, else /etc/localtime; see
// TimeZone::Machine), read by the program's own zone reader on the first use
// and again only when TZ changes, which a program must do, if at all, before
// its threads start. Every thread may stamp at once: the C library's shared
// zone state is never used (on Windows its own locked one is).
struct LocalTime {
  int year = 0, month = 0, day = 0;  // month and day from 1
  int hour = 0, minute = 0, second = 0;
  long offset = 0;  // seconds east of UTC
};
LocalTime LocalParts(TimePoint t);

int64_t UnixSeconds(TimePoint t);
int64_t UnixNanos(TimePoint t);

// Reads "YYYY-MM-DDTHH:MM:SSZ", or the same without the Z, as UTC. The whole
// text must be consumed.
std::optional<TimePoint> ParseUTCStamp(std::string_view text);
// Reads an RFC 3339 time with Z or a numeric offset (fractions allowed).
std::optional<TimePoint> ParseRFC3339(std::string_view text);

}  // namespace velmaro::common
