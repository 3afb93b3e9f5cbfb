#pragma once

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string_view>

#include "common/clock.h"

namespace velmaro::testsupport {

// Fixes common::Now() for the life of the object and restores the system
// clock when it goes, so no test resets the process clock by hand. One at a
// time: the clock is process-wide.
class FixedClock {
 public:
  // `stamp` is a UTC stamp such as "2025-03-14T09:26:53Z".
  explicit FixedClock(std::string_view stamp) : FixedClock(parse(stamp)) {}
  explicit FixedClock(common::TimePoint at) {
    current().store(at);
    common::SetNowForTesting(&FixedClock::now);
  }
  ~FixedClock() { common::SetNowForTesting(nullptr); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;

  void Set(std::string_view stamp) { current().store(parse(stamp)); }
  void Set(common::TimePoint at) { current().store(at); }
  void Advance(std::chrono::nanoseconds by) {
    current().store(current().load() + std::chrono::duration_cast<common::TimePoint::duration>(by));
  }

 private:
  static common::TimePoint parse(std::string_view stamp) {
    auto at = common::ParseUTCStamp(stamp);
    if (!at) throw std::invalid_argument("FixedClock: not a UTC stamp");
    return *at;
  }
  static std::atomic<common::TimePoint>& current() {
    static std::atomic<common::TimePoint> at{};
    return at;
  }
  static common::TimePoint now() { return current().load(); }
};

}  // namespace velmaro::testsupport
