#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace velmaro::common {

// The hotel's time zone, from the IANA database: what a UTC time from the PMS
// reads as on the hotel's calendar. The same code and data answer on Linux and
// on Windows, which has no IANA database of its own.
//
// Where the rules come from: every zone and link of the build machine's
// tzdata is compiled into the program (velmaro.exe grows by about 390 KB, the
// zip by about 100 KB). On Linux a zone's file under $TZDIR or
// /usr/share/zoneinfo is read instead when it is there and valid, so a tzdata
// update applies without a rebuild; on Windows only the compiled-in copy is
// used. Either way only names the compiled-in copy knows are accepted, so
// Linux and Windows agree on which names exist.
//
// A value is cheap to copy and safe to share between threads.
class TimeZone {
 public:
  // The zone named `ianaName` ("Australia/Sydney"; links such as "US/Eastern"
  // too), or nullopt for a name the database does not have. Names are
  // case-sensitive, as in the database. Reads the zone's file on every call:
  // keep the result rather than asking per use.
  static std::optional<TimeZone> Find(std::string_view ianaName);
  // As Find, from the compiled-in copy only, whatever the system has.
  static std::optional<TimeZone> FindBuiltIn(std::string_view ianaName);
  // A zone from the bytes of a TZif file (RFC 8536, version 2 or later, no
  // leap-second records), named `name`; nullopt when they are not one.
  static std::optional<TimeZone> FromTZif(std::string name, std::string_view tzif);
  // A zone that follows a POSIX TZ rule all the time ("CET-1CEST,M3.5.0,M10.5.0/3",
  // "UTC0"; RFC 8536's signed rule times of up to 167 hours too), named by the
  // rule; nullopt when the text is not one. A daylight name needs its rule.
  static std::optional<TimeZone> FromPosixRule(std::string_view rule);
  // The machine's zone as the C library chooses it, from `tz`, the value of
  // the TZ variable (nullptr when it is not set): no TZ reads /etc/localtime;
  // an empty one is UTC; otherwise, after an optional ':', a zone file (a
  // path, or a name under $TZDIR or /usr/share/zoneinfo; a name the
  // compiled-in copy knows when its file is missing), else a POSIX rule.
  // Anything else, or an unreadable file, is UTC. Reads files on every call.
  static TimeZone Machine(const char* tz);
  // Coordinated Universal Time, named "UTC"; needs no database.
  static TimeZone UTC();
  // The tzdata release compiled into the program ("2025b").
  static std::string_view BuiltInVersion();

  // The name it was found under.
  const std::string& Name() const { return name_; }
  // The zone's offset from UTC at the instant `utc` (east positive).
  std::chrono::seconds Offset(TimePoint utc) const;
  // The calendar date in the zone at the instant `utc`: "YYYY-MM-DD".
  std::string LocalDate(TimePoint utc) const;

  struct Rules;  // the zone's offsets; defined in hotel_time.cpp

 private:
  TimeZone(std::string name, std::shared_ptr<const Rules> rules);

  std::string name_;
  std::shared_ptr<const Rules> rules_;
};

// The date in `zone` of an RFC 3339 time with "Z" or a numeric offset, with or
// without fractional seconds ("2025-03-16T22:30:00Z" in Australia/Sydney is
// "2025-03-17"); nullopt when the text is not such a time.
std::optional<std::string> DateInZone(std::string_view rfc3339, const TimeZone& zone);

}  // namespace velmaro::common
