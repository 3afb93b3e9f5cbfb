/*
 * Checks how time points turn into text and back, in UTC and in the local zone, and that the clock
 * can be replaced. The replaced clock and the TZ variable belong to the whole process, so the
 * tests that change them also set them again before they end.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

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
  // Makes the C library read the changed TZ variable.
  tzset();
  TimePoint winter = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + std::chrono::hours{8};
  EXPECT_EQ(LocalRFC3339(winter), "2025-03-14T09:00:00+01:00");
  // Three days after 2025-03-29 crosses the spring change and still lands on the right date.
  EXPECT_EQ(LocalDate(std::chrono::sys_days{std::chrono::year{2025} / 3 / 29}, 3), "2025-04-01");
  setenv("TZ", "UTC", 1);
  tzset();
  // The same instant as above; a zero offset is written as Z, not +00:00.
  EXPECT_EQ(LocalRFC3339(winter), "2025-03-14T08:00:00Z");
}

}  // namespace
}  // namespace velmaro::common
