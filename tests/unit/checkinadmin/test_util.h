#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/files.h"
#include "support/temp_dir.h"

namespace velmaro::checkinadmin::testing {

using TempDir = testsupport::TempDir;

// Fixes common::Now() for the life of the object.
class FixedClock {
 public:
  explicit FixedClock(std::string_view stamp) {
    Set(stamp);
    common::SetNowForTesting(&FixedClock::now);
  }
  ~FixedClock() { common::SetNowForTesting(nullptr); }
  static void Set(std::string_view stamp) { current() = *common::ParseUTCStamp(stamp); }
  static void Advance(std::chrono::seconds by) { current() = current().load() + by; }

 private:
  static std::atomic<common::TimePoint>& current() {
    static std::atomic<common::TimePoint> t{};
    return t;
  }
  static common::TimePoint now() { return current().load(); }
};

inline std::string ReadAll(const std::string& path) { return common::ReadFile(path).value_or("<unreadable>"); }

}  // namespace velmaro::checkinadmin::testing
