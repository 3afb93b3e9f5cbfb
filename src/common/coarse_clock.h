#pragma once

// The clock of the HTTP server's deadlines, timers and admission order. Every
// request reads it more than once, and the deadlines are seconds long: on
// Linux the kernel's coarse monotonic clock (a few milliseconds' grain, read
// from memory the kernel updates) serves them at a fraction of the precise
// clock's cost. Elsewhere it is the steady clock.

#include <chrono>
#include <ctime>

namespace velmaro::common {

#ifdef __linux__
struct CoarseClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<CoarseClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};
#else
using CoarseClock = std::chrono::steady_clock;
#endif

}  // namespace velmaro::common
