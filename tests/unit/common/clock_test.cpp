#include "common/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmaro::common {
namespace {

TEST(Clock, UTCStampAndParsing) {
  TimePoint t = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + std::chrono::hours{9} +
                std::chrono::minutes{26} + std::chrono::seconds{53} + std::chrono::milliseconds{700};
  // The 700 ms are cut off, not rounded up: 53.7 s prints as 53.
  EXPECT_EQ(UTCStamp(t), "2025-03-14T09:26:53Z");

  struct Case {
    const char* text;
    std::optional<std::string> want;  // as a UTC stamp
  };
  const Case kCases[] = {
      {"2025-01-01T10:00:00Z", "2025-01-01T10:00:00Z"},
      {"2025-01-01T10:00:00", "2025-01-01T10:00:00Z"},  // no zone: read as UTC
      {"2025-01-01T10:00:00+01:00", "2025-01-01T09:00:00Z"},
      {"2025-01-01T10:00:00.5Z", "2025-01-01T10:00:00Z"},
      {"2025-02-30T10:00:00Z", std::nullopt},
      {"2025-01-01T10:00:00Zjunk", std::nullopt},
      {"2025-01-01", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},  // beyond the clock's range: unreadable, not an overflow
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ParseUTCStamp(c.text);
    // Once both sides agree on having a value, the dereference of c.want below cannot hit an empty
    // optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(UTCStamp(*got), *c.want);
    }
  }
}

TEST(Clock, FixedClockForTests) {
  // Static, so that the lambda can read it without a capture.
  static const TimePoint kFixed = std::chrono::sys_days{std::chrono::year{2030} / 1 / 2};
  SetNowForTesting([] { return kFixed; });
  EXPECT_EQ(NowUTC(), "2030-01-02T00:00:00Z");
  // Puts the real clock back; otherwise later tests in this process would stay in 2030.
  SetNowForTesting(nullptr);
  EXPECT_NE(NowUTC(), "2030-01-02T00:00:00Z");
}

TEST(Clock, LocalFormsFollowTheZone) {
  setenv("TZ", "Europe/Prague", 1);
  tzset();
  TimePoint winter = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + std::chrono::hours{8};
  EXPECT_EQ(LocalRFC3339(winter), "2025-03-14T09:00:00+01:00");
  // Three days after 2025-03-29 crosses the spring change and still lands on the right date.
  EXPECT_EQ(LocalDate(std::chrono::sys_days{std::chrono::year{2025} / 3 / 29}, 3), "2025-04-01");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LocalRFC3339(winter), "2025-03-14T08:00:00Z");
}

#ifndef _WIN32
// Sets TZ (unsets it for nullptr) for the test's length, and restores it.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    set(tz);
  }
  ~ScopedTZ() { set(saved_ ? saved_->c_str() : nullptr); }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  static void set(const char* tz) {
    if (tz != nullptr) {
      ::setenv("TZ", tz, 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

// What the C library makes of the same zone setting, in the same forms.
std::string cLibraryRFC3339(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%02ld:%02ld", off / 3600, (off % 3600) / 60);
  return out + buf;
}

std::string cLibraryDate(TimePoint t, int days) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  tm.tm_mday += days;
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const std::time_t noon = ::mktime(&tm);
  std::tm out{};
  ::localtime_r(&noon, &out);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &out);
  return buf;
}

// Every way TZ can name the zone reads as the C library reads it: unset (the
// machine's /etc/localtime), empty, a zone name with and without ':', a
// file's path, a POSIX rule, and text that is none of these. Instants drift
// through the hours of the day and the changes of daylight time.
TEST(Clock, LocalFormsReadTheZoneAsTheCLibraryDoes) {
  const char* const kSettings[] = {
      nullptr,
      "",
      "UTC",
      "Europe/Prague",
      ":America/New_York",
      "/usr/share/zoneinfo/Australia/Lord_Howe",  // daylight time of half an hour
      "Asia/Kolkata",
      "Pacific/Chatham",             // offset of 12:45
      "America/St_Johns",            // negative half hours
      "CET-1CEST,M3.5.0,M10.5.0/3",  // a rule, no file
      "<+0330>-3:30",                // a rule with a quoted name
      "EST5EDT",                     // a file and a rule
      "NoSuch/Zone",                 // none: UTC
  };
  constexpr int64_t kFrom = 946684800, kTo = 2524608000;  // 2000 to 2050
  constexpr int64_t kStep = 9 * 86400 + 3607;
  for (const char* tz : kSettings) {
    SCOPED_TRACE(tz != nullptr ? tz : "(TZ unset)");
    ScopedTZ setting(tz);
    int failures = 0;
    for (int64_t s = kFrom; s < kTo && failures < 3; s += kStep) {
      const TimePoint t{std::chrono::seconds{s}};
      const std::string stamp = LocalRFC3339(t);
      if (stamp != cLibraryRFC3339(t)) {
        ADD_FAILURE() << UTCStamp(t) << ": " << stamp << ", C library " << cLibraryRFC3339(t);
        ++failures;
      }
      for (int days : {0, 3, -1}) {
        if (LocalDate(t, days) != cLibraryDate(t, days)) {
          ADD_FAILURE() << UTCStamp(t) << " + " << days << " days: " << LocalDate(t, days) << ", C library "
                        << cLibraryDate(t, days);
          ++failures;
        }
      }
    }
  }
}

// TZ is followed however the environment around it changes: other
// variables added and removed before and after it, TZ overwritten, unset
// and set again, each stamp for the same instant (the same second).
TEST(Clock, TheZoneFollowsTZThroughChangesOfTheEnvironment) {
  ScopedTZ restore("UTC");
  const TimePoint t = std::chrono::sys_days{std::chrono::year{2025} / 7 / 1} + std::chrono::hours{10};
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"TZ unset", [] { ::unsetenv("TZ"); }},
      {"another variable added", [] { ::setenv("VELMARO_CLOCK_TEST_A", "1", 1); }},
      {"TZ set after it", [] { ::setenv("TZ", "Asia/Kolkata", 1); }},
      {"the variable before TZ removed", [] { ::unsetenv("VELMARO_CLOCK_TEST_A"); }},
      {"TZ overwritten", [] { ::setenv("TZ", "Pacific/Chatham", 1); }},
      {"a variable added after TZ", [] { ::setenv("VELMARO_CLOCK_TEST_B", "1", 1); }},
      {"TZ unset again", [] { ::unsetenv("TZ"); }},
      {"a variable removed while TZ is unset", [] { ::unsetenv("VELMARO_CLOCK_TEST_B"); }},
      {"TZ set once more", [] { ::setenv("TZ", "America/St_Johns", 1); }},
  };
  EXPECT_EQ(LocalRFC3339(t), "2025-07-01T10:00:00Z");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    ::tzset();
    EXPECT_EQ(LocalRFC3339(t), cLibraryRFC3339(t));
    EXPECT_EQ(LocalDate(t, 0), cLibraryDate(t, 0));
  }
}

// The zone is read on the first stamp after TZ changes: threads that stamp
// at once, one of them reading it, all get the zone's answer. TZ unset (the
// machine's zone, as on most servers) is the case where the C library
// replaced its zone state on every date computed.
TEST(Clock, ThreadsStampWhileTheZoneIsRead) {
  const TimePoint start = std::chrono::sys_days{std::chrono::year{2018} / 11 / 1};
  {
    ScopedTZ other("America/Sao_Paulo");
    EXPECT_EQ(LocalDate(start), cLibraryDate(start, 0));
  }
  ScopedTZ setting(nullptr);
  constexpr int kThreads = 4, kStamps = 300;
  auto instant = [&](int i) { return start + std::chrono::hours{7} * i + std::chrono::seconds{i}; };
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < kStamps; ++i) {
        got[n].push_back(LocalRFC3339(instant(i)) + " " + LocalDate(instant(i), 3));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n = 0; n < kThreads; ++n) {
    ASSERT_EQ(got[n].size(), static_cast<std::size_t>(kStamps));
    for (int i = 0; i < kStamps; ++i) {
      ASSERT_EQ(got[n][i], cLibraryRFC3339(instant(i)) + " " + cLibraryDate(instant(i), 3)) << "thread " << n;
    }
  }
}
#endif

}  // namespace
}  // namespace velmaro::common
