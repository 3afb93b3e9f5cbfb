#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/files.h"

namespace velmaro::checkinadmin::testing {

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("velmaro-ca-") + (info ? info->name() : "x") + "-" +
                       std::to_string(reinterpret_cast<std::uintptr_t>(this));
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& Path() const { return path_; }

  // Names of the files in the directory that start with `prefix`.
  std::vector<std::string> FilesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }

 private:
  std::filesystem::path path_;
};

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
