// Also built as a Windows program (tests/windows/programs) and run under Wine,
// so velmaro.exe's compiled-in database gives the same dates as Linux.
#include "common/hotel_time.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/tzdata.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#endif

namespace velmaro::common {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

using Finder = std::optional<TimeZone> (*)(std::string_view);
// Find reads the system's file on Linux; FindBuiltIn only the compiled-in
// copy, which is all Windows has.
const std::pair<const char*, Finder> kFinders[] = {{"Find", &TimeZone::Find}, {"FindBuiltIn", &TimeZone::FindBuiltIn}};

TimePoint at(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  if (!t) ADD_FAILURE() << "bad time in the test: " << rfc3339;
  return t.value_or(TimePoint{});
}

TEST(HotelTime, DatesInTheHotelsZone) {
  struct Case {
    const char* zone;
    const char* time;
    const char* date;
  };
  const Case kCases[] = {
      // East of UTC: the UTC date is often a day behind.
      {"Australia/Sydney", "2025-03-16T22:30:00Z", "2025-03-17"},
      {"Australia/Sydney", "2025-03-16T12:59:59Z", "2025-03-16"},
      {"Australia/Sydney", "2025-03-16T13:00:00Z", "2025-03-17"},
      // The night of 2025-04-06 daylight time ends (03:00 AEDT, 16:00Z the
      // day before): local midnight moves from 13:00Z to 14:00Z.
      {"Australia/Sydney", "2025-04-05T12:59:59Z", "2025-04-05"},
      {"Australia/Sydney", "2025-04-05T13:00:00Z", "2025-04-06"},
      {"Australia/Sydney", "2025-04-06T13:59:59Z", "2025-04-06"},
      {"Australia/Sydney", "2025-04-06T14:00:00Z", "2025-04-07"},
      // ... and back on 2025-10-05.
      {"Australia/Sydney", "2025-10-05T13:00:00Z", "2025-10-06"},
      {"Pacific/Auckland", "2025-01-01T10:59:59Z", "2025-01-01"},
      {"Pacific/Auckland", "2025-01-01T11:00:00Z", "2025-01-02"},
      {"Pacific/Auckland", "2025-04-06T11:59:59Z", "2025-04-06"},
      {"Pacific/Auckland", "2025-04-06T12:00:00Z", "2025-04-07"},
      {"Asia/Kolkata", "2025-03-16T18:29:59Z", "2025-03-16"},
      {"Asia/Kolkata", "2025-03-16T18:30:00Z", "2025-03-17"},
      {"Asia/Calcutta", "2025-03-16T18:30:00Z", "2025-03-17"},  // a link
      // West of UTC: the UTC date is often a day ahead.
      {"America/New_York", "2025-03-16T22:30:00Z", "2025-03-16"},
      // The night of 2025-03-09 daylight time starts (02:00 EST, 07:00Z):
      // local midnight moves from 05:00Z to 04:00Z.
      {"America/New_York", "2025-03-09T04:59:59Z", "2025-03-08"},
      {"America/New_York", "2025-03-09T05:00:00Z", "2025-03-09"},
      {"America/New_York", "2025-03-10T03:59:59Z", "2025-03-09"},
      {"America/New_York", "2025-03-10T04:00:00Z", "2025-03-10"},
      {"America/New_York", "2025-11-03T04:59:59Z", "2025-11-02"},
      {"America/New_York", "2025-11-03T05:00:00Z", "2025-11-03"},
      {"US/Eastern", "2025-03-10T03:59:59Z", "2025-03-09"},  // a link
      {"America/Los_Angeles", "2025-01-01T07:59:59Z", "2024-12-31"},
      {"America/Los_Angeles", "2025-01-01T08:00:00Z", "2025-01-01"},
      {"America/Los_Angeles", "2025-07-01T06:59:59Z", "2025-06-30"},
      {"America/Los_Angeles", "2025-07-01T07:00:00Z", "2025-07-01"},
      {"UTC", "2025-03-16T23:59:59Z", "2025-03-16"},
      {"UTC", "2025-03-17T00:00:00Z", "2025-03-17"},
      {"Etc/UTC", "1969-12-31T23:59:59.5Z", "1969-12-31"},  // fractions round down, also before 1970
      // 2040 lies beyond the listed transitions: the footer's rule decides.
      {"America/New_York", "2040-03-11T04:59:59Z", "2040-03-10"},
      {"America/New_York", "2040-03-12T04:00:00Z", "2040-03-12"},
      {"Australia/Sydney", "2040-04-01T13:30:00Z", "2040-04-01"},
      {"Australia/Sydney", "2040-12-31T12:59:59Z", "2040-12-31"},
      {"Australia/Sydney", "2040-12-31T13:00:00Z", "2041-01-01"},
      {"Asia/Kolkata", "2040-03-16T18:30:00Z", "2040-03-17"},
      {"Europe/Dublin", "2040-01-15T23:30:00Z", "2040-01-15"},  // "daylight" time is winter time there
      {"Europe/Dublin", "2040-07-15T23:30:00Z", "2040-07-16"},
      {"America/Nuuk", "2040-03-31T01:30:00Z", "2040-03-31"},      // changes at -1:00 local time
      {"America/Santiago", "2040-04-08T02:30:00Z", "2040-04-07"},  // changes at 24:00
      // Before the first transition: local mean time (-4:56:02).
      {"America/New_York", "1880-01-01T04:58:00Z", "1880-01-01"},
      // Fractions and offsets other than Z.
      {"Australia/Sydney", "2025-03-16T12:59:59.999999999Z", "2025-03-16"},
      {"Australia/Sydney", "2025-03-16T13:00:00.000Z", "2025-03-17"},
      {"Australia/Sydney", "2025-03-16T23:59:59.5+11:00", "2025-03-16"},
      {"Australia/Sydney", "2025-03-16T08:00:00-05:00", "2025-03-17"},
  };
  for (const auto& [finder, find] : kFinders) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(finder) + " " + c.zone + " " + c.time);
      auto zone = find(c.zone);
      ASSERT_TRUE(zone.has_value());
      EXPECT_EQ(zone->Name(), c.zone);
      EXPECT_EQ(DateInZone(c.time, *zone), c.date);
    }
  }
}

TEST(HotelTime, UTCAndOffsets) {
  TimeZone utc = TimeZone::UTC();
  EXPECT_EQ(utc.Name(), "UTC");
  EXPECT_EQ(utc.Offset(at("2025-07-01T12:00:00Z")), seconds{0});
  EXPECT_EQ(DateInZone("2025-03-16T23:59:59+01:00", utc), "2025-03-16");

  auto kolkata = TimeZone::Find("Asia/Kolkata");
  ASSERT_TRUE(kolkata.has_value());
  EXPECT_EQ(kolkata->Offset(at("2025-07-01T12:00:00Z")), hours{5} + minutes{30});
  auto sydney = TimeZone::Find("Australia/Sydney");
  ASSERT_TRUE(sydney.has_value());
  EXPECT_EQ(sydney->Offset(at("2025-04-05T15:59:59Z")), hours{11});
  EXPECT_EQ(sydney->Offset(at("2025-04-05T16:00:00Z")), hours{10});

  const std::string_view version = TimeZone::BuiltInVersion();
  EXPECT_EQ(version.size(), 5u) << version;  // "2025b"
}

TEST(HotelTime, UnknownZones) {
  const std::string_view kNames[] = {
      "Mars/Olympus_Mons",
      "",
      "australia/sydney",  // names are case-sensitive
      "Australia",
      "Australia/Sydney/",
      "/Australia/Sydney",
      " Australia/Sydney",
      "Australia/../Australia/Sydney",
      "../zoneinfo/UTC",
      std::string_view("UTC\0x", 5),
      // Files of the system's folder that are not zones, or not UTC-based.
      "zone.tab",
      "tzdata.zi",
      "posixrules",
      "localtime",
      "posix/Australia/Sydney",
      "right/UTC",
  };
  for (const auto& [finder, find] : kFinders) {
    for (std::string_view name : kNames) {
      SCOPED_TRACE(std::string(finder) + " \"" + std::string(name) + "\"");
      EXPECT_FALSE(find(name).has_value());
    }
  }
}

TEST(HotelTime, MalformedTimes) {
  auto sydney = TimeZone::Find("Australia/Sydney");
  ASSERT_TRUE(sydney.has_value());
  const char* const kTexts[] = {
      "",
      "2025-03-16",
      "2025-03-16T22:30:00",  // no offset: not a UTC time
      "2025-03-16 22:30:00Z",
      "2025-03-16T22:30Z",
      "2025-02-30T22:30:00Z",
      "2025-03-16T24:00:00Z",
      "2025-03-16T22:30:00Zjunk",
      "2025-03-16T22:30:00+1100",
      "2025-03-16T22:30:00.Z",
      "9999-12-31T23:59:59Z",  // beyond the clock's range
      "garbage",
  };
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DateInZone(text, *sydney), std::nullopt);
  }
}

// Every name compiled in is found, in order, and its data reads; on Linux the
// system's copy says the same as the compiled-in one (the build embeds the
// machine's own tzdata).
TEST(HotelTime, EveryBuiltInZone) {
  const TimePoint kInstants[] = {at("1900-01-01T00:00:00Z"), at("1970-01-01T00:00:00Z"), at("2025-01-15T12:00:00Z"),
                                 at("2025-07-15T12:00:00Z"), at("2040-01-15T12:00:00Z"), at("2040-07-15T12:00:00Z"),
                                 at("2100-07-15T12:00:00Z")};
  ASSERT_GT(tzdata::kZones.size(), 400u);
  std::string_view previous;
  for (const auto& zone : tzdata::kZones) {
    SCOPED_TRACE(std::string(zone.name));
    EXPECT_LT(previous, zone.name);
    previous = zone.name;
    auto builtIn = TimeZone::FindBuiltIn(zone.name);
    auto found = TimeZone::Find(zone.name);
    ASSERT_TRUE(builtIn.has_value());
    ASSERT_TRUE(found.has_value());
    for (TimePoint t : kInstants) {
      EXPECT_EQ(found->Offset(t), builtIn->Offset(t)) << UTCStamp(t);
    }
  }
}

// TZif version 2 data: one type per offset, `transitions` as (UTC seconds,
// offset) after `initial`, and `footer`. The version 1 part is a minimal one.
std::string tzif(int32_t initial, const std::vector<std::pair<int64_t, int32_t>>& transitions,
                 std::string_view footer) {
  std::string out;
  auto put = [&out](uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  auto header = [&](uint32_t timecnt, uint32_t typecnt) {
    out += "TZif2";
    out.append(15, '\0');
    for (uint32_t count : {0u, 0u, 0u, timecnt, typecnt, 2u}) put(count, 4);
  };
  auto type = [&](int32_t offset) {
    put(static_cast<uint32_t>(offset), 4);
    out += '\0';  // isdst
    out += '\0';  // designation index
  };
  header(0, 1);
  type(0);
  out += std::string_view("X\0", 2);
  const auto n = static_cast<uint32_t>(transitions.size());
  header(n, n + 1);
  for (const auto& tr : transitions) put(static_cast<uint64_t>(tr.first), 8);
  for (uint32_t i = 0; i < n; ++i) put(i + 1, 1);
  type(initial);
  for (const auto& tr : transitions) type(tr.second);
  out += std::string_view("X\0", 2);
  out += '\n';
  out += footer;
  out += '\n';
  return out;
}

int64_t unixSeconds(std::string_view rfc3339) { return UnixSeconds(at(rfc3339)); }

// The footer's rule, for the years after the last transition.
TEST(HotelTime, FooterRules) {
  struct Case {
    const char* name;
    const char* footer;
    const char* time;
    int32_t offset;  // seconds east of UTC
  };
  const Case kCases[] = {
      {"quoted names, minutes", "<+0530>-5:30", "2040-01-01T00:00:00Z", 19800},
      {"week 5 is the last (March 2040 has four Sundays)", "<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2040-03-25T00:59:59Z",
       -7200},
      {"negative rule time", "<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2040-03-25T01:00:00Z", -3600},
      {"end in daylight time", "<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2040-10-28T00:59:59Z", -3600},
      {"after the end", "<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2040-10-28T01:00:00Z", -7200},
      {"rule time past 24:00", "IST-2IDT,M3.4.4/26,M10.5.0", "2040-03-22T23:59:59Z", 7200},
      {"rule time past 24:00, after", "IST-2IDT,M3.4.4/26,M10.5.0", "2040-03-23T00:00:00Z", 10800},
      {"southern hemisphere, 24:00", "<-04>4<-03>,M9.1.6/24,M4.1.6/24", "2040-09-02T03:59:59Z", -14400},
      {"southern hemisphere, start", "<-04>4<-03>,M9.1.6/24,M4.1.6/24", "2040-09-02T04:00:00Z", -10800},
      {"southern hemisphere, New Year", "<-04>4<-03>,M9.1.6/24,M4.1.6/24", "2041-01-01T00:00:00Z", -10800},
      {"southern hemisphere, end", "<-04>4<-03>,M9.1.6/24,M4.1.6/24", "2040-04-08T03:00:00Z", -14400},
      {"daylight behind standard", "IST-1GMT0,M10.5.0,M3.5.0/1", "2040-01-15T12:00:00Z", 0},
      {"daylight behind standard, summer", "IST-1GMT0,M10.5.0,M3.5.0/1", "2040-07-15T12:00:00Z", 3600},
      {"daylight all year", "EST5EDT,0/0,J365/25", "2040-01-01T04:30:00Z", -14400},
      {"daylight all year, mid-year", "EST5EDT,0/0,J365/25", "2040-07-01T00:00:00Z", -14400},
      {"daylight all year, New Year's Eve", "EST5EDT,0/0,J365/25", "2040-12-31T23:00:00Z", -14400},
      {"Jn never counts 29 February", "XXX3YYY,J60/2,J300/2", "2040-02-29T12:00:00Z", -10800},
      {"Jn in a leap year", "XXX3YYY,J60/2,J300/2", "2040-03-01T05:00:00Z", -7200},
      {"n counts 29 February", "XXX3YYY,59/2,300/2", "2040-02-29T04:59:59Z", -10800},
      {"n counts 29 February, after", "XXX3YYY,59/2,300/2", "2040-02-29T05:00:00Z", -7200},
      {"explicit daylight offset", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "2040-01-01T00:00:00Z", 39600},
      // Daylight starts at J365/48, which is 2 January of the next year: the
      // New Year's Day before it is still standard time.
      {"change moved into the next year", "AAA0BBB,J365/48,J180", "2041-01-01T12:00:00Z", 0},
      {"change moved into the next year, after", "AAA0BBB,J365/48,J180", "2041-01-02T00:00:00Z", 3600},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.footer + " at " + c.time);
    auto zone = TimeZone::FromTZif("Test/Zone", tzif(0, {}, c.footer));
    ASSERT_TRUE(zone.has_value());
    EXPECT_EQ(zone->Offset(at(c.time)), seconds{c.offset});
  }
}

TEST(HotelTime, TransitionsThenFooter) {
  const int64_t first = unixSeconds("2000-01-01T00:00:00Z");
  const int64_t last = unixSeconds("2010-01-01T00:00:00Z");
  auto zone = TimeZone::FromTZif("Test/Zone", tzif(100, {{first, 3600}, {last, 7200}}, "ABC-3"));
  ASSERT_TRUE(zone.has_value());
  struct Case {
    const char* time;
    int32_t offset;
  };
  const Case kCases[] = {
      {"1999-12-31T23:59:59Z", 100},   {"2000-01-01T00:00:00Z", 3600},
      {"2009-12-31T23:59:59Z", 3600},  {"2010-01-01T00:00:00Z", 10800},  // from the last transition on, the footer
      {"2050-01-01T00:00:00Z", 10800},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(zone->Offset(at(c.time)), seconds{c.offset});
  }
  // Without a footer the last transition's offset stays.
  auto noFooter = TimeZone::FromTZif("Test/Zone", tzif(100, {{first, 3600}, {last, 7200}}, ""));
  ASSERT_TRUE(noFooter.has_value());
  EXPECT_EQ(noFooter->Offset(at("2050-01-01T00:00:00Z")), seconds{7200});
}

TEST(HotelTime, DamagedTZifIsRefused) {
  const std::string good = tzif(0, {{100, 3600}, {200, 0}}, "EST5EDT,M3.2.0,M11.1.0");
  ASSERT_TRUE(TimeZone::FromTZif("Test/Zone", good).has_value());
  for (std::size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(TimeZone::FromTZif("Test/Zone", good.substr(0, n)).has_value());
  }

  // Offsets into `good`: the version 1 part is 52 bytes, the second header's
  // counts start at 72 and its data at 96 (two times, then two type indexes).
  auto setCount = [](std::string& s, std::size_t pos, uint32_t value) {
    for (int i = 0; i < 4; ++i) s[pos + i] = static_cast<char>((value >> (8 * (3 - i))) & 0xff);
  };
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  const Case kCases[] = {
      {"no magic", [](std::string& s) { s[0] = 'X'; }},
      {"version 1 only", [](std::string& s) { s[4] = '\0'; }},
      {"leap seconds", [&](std::string& s) { setCount(s, 80, 1); }},
      {"no types", [&](std::string& s) { setCount(s, 88, 0); }},
      {"counts beyond the data", [&](std::string& s) { setCount(s, 84, 0xffffffff); }},
      {"std/wall indicators for some types only", [&](std::string& s) { setCount(s, 76, 1); }},
      {"transitions out of order", [](std::string& s) { s[96 + 15] = 99; }},
      {"type index out of range", [](std::string& s) { s[96 + 16] = 9; }},
      {"footer without its last newline", [](std::string& s) { s.pop_back(); }},
      {"bytes after the footer", [](std::string& s) { s += "x"; }},
      {"no footer", [](std::string& s) { s.resize(s.rfind('\n', s.size() - 2)); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string damaged = good;
    c.damage(damaged);
    EXPECT_FALSE(TimeZone::FromTZif("Test/Zone", damaged).has_value());
  }

  const char* const kBadFooters[] = {
      "EST5EDT",  // daylight time without a rule
      "XX5",
      "EST",
      "5",
      "EST5EDT,M3.2.0",
      "EST5EDT,M13.1.0,M11.1.0",
      "EST5EDT,M3.6.0,M11.1.0",
      "EST5EDT,M3.2.7,M11.1.0",
      "EST5EDT,J0,J365",
      "EST5EDT,366,J365",
      "EST25",
      "EST5EDT,M3.2.0/168,M11.1.0",
      "<+05>-5:60",
      "<+05-5",
      "<+5>-5",
      "EST5EDT,M3.2.0,M11.1.0x",
  };
  for (const char* footer : kBadFooters) {
    SCOPED_TRACE(footer);
    EXPECT_FALSE(TimeZone::FromTZif("Test/Zone", tzif(0, {}, footer)).has_value());
  }
}

#ifndef _WIN32
// Linux reads the system's zone files first, so a tzdata update applies
// without a rebuild; a missing or damaged file leaves the compiled-in copy.
TEST(HotelTime, SystemZoneFilesComeFirstOnLinux) {
  testsupport::TempDir dir;
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(dir.File(name)).parent_path());
    std::ofstream(dir.File(name), std::ios::binary) << bytes;
  };
  write("Australia/Sydney", tzif(0, {}, "ABC-3"));
  write("Pacific/Auckland", "TZif2 but nothing more");
  write("Test/Zone", tzif(0, {}, "ABC-3"));
  const char* old = std::getenv("TZDIR");
  const std::optional<std::string> saved = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZDIR", dir.Path().c_str(), 1);

  struct Case {
    const char* zone;
    std::optional<std::chrono::seconds> offset;  // in January 2025
  };
  const Case kCases[] = {
      {"Australia/Sydney", hours{3}},   // the system's copy
      {"Pacific/Auckland", hours{13}},  // damaged there: the compiled-in copy
      {"America/New_York", hours{-5}},  // missing there: the compiled-in copy
      {"Test/Zone", std::nullopt},      // unknown to the compiled-in copy, as on Windows
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.zone);
    auto zone = TimeZone::Find(c.zone);
    ASSERT_EQ(zone.has_value(), c.offset.has_value());
    if (zone) {
      EXPECT_EQ(zone->Offset(at("2025-01-15T12:00:00Z")), *c.offset);
    }
  }

  if (saved) {
    ::setenv("TZDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TZDIR");
  }
}

// The C library reads the same files by its own code: every zone, at
// instants spread over 1900-2200, has the offset it gives.
TEST(HotelTime, AgreesWithTheCLibrary) {
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  constexpr int64_t kFrom = -2208988800, kTo = 7258118400;  // 1900 to 2200
  constexpr int64_t kStep = 29 * 86400 + 3607;              // drifts through the hours of the day
  for (const auto& entry : tzdata::kZones) {
    const std::string name(entry.name);
    SCOPED_TRACE(name);
    auto zone = TimeZone::Find(name);
    ASSERT_TRUE(zone.has_value());
    ::setenv("TZ", name.c_str(), 1);
    ::tzset();
    int failures = 0;
    for (int64_t t = kFrom; t < kTo && failures < 3; t += kStep) {
      const time_t secs = static_cast<time_t>(t);
      struct tm tm {};
      ::localtime_r(&secs, &tm);
      const auto offset = zone->Offset(TimePoint{seconds{t}});
      if (offset.count() != tm.tm_gmtoff) {
        ADD_FAILURE() << UTCStamp(TimePoint{seconds{t}}) << ": " << offset.count() << " s, C library " << tm.tm_gmtoff
                      << " s";
        ++failures;
      }
    }
  }
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}
#endif

}  // namespace
}  // namespace velmaro::common
