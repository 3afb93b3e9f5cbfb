#include "common/process_stats.h"

#ifdef _WIN32
// PSAPI_VERSION 2 maps GetProcessMemoryInfo to kernel32's K32 entry, so the
// program imports no psapi.dll.
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif
#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace velmaro::common {

#ifdef _WIN32

std::optional<uint64_t> ResidentMemoryBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return std::nullopt;
  return static_cast<uint64_t>(counters.WorkingSetSize);
}

std::optional<uint64_t> VirtualMemoryBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return std::nullopt;
  return static_cast<uint64_t>(counters.PagefileUsage);
}

std::optional<double> CPUSeconds() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return std::nullopt;
  auto ticks = [](const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

std::optional<uint64_t> MaxFileCount() { return std::nullopt; }

std::optional<uint64_t> ThreadCount() {
  // The snapshot lists every thread of the system; ours carry our pid.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  const DWORD self = GetCurrentProcessId();
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  uint64_t count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  CloseHandle(snapshot);
  if (count == 0) return std::nullopt;
  return count;
}

std::optional<uint64_t> OpenFileCount() {
  DWORD count = 0;
  // A running process always holds some handle; 0 is a stub's answer (Wine's).
  if (!GetProcessHandleCount(GetCurrentProcess(), &count) || count == 0) return std::nullopt;
  return static_cast<uint64_t>(count);
}

std::optional<double> ProcessStartUnixSeconds() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return std::nullopt;
  // FILETIME counts 100 ns steps since 1601-01-01.
  const uint64_t ticks = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
  if (ticks < kUnixEpoch) return std::nullopt;
  return static_cast<double>(ticks - kUnixEpoch) / 1e7;
}

#else

namespace {

std::optional<std::string> readProcFile(const char* path) {
  // /proc files report size 0, so read until the end rather than by size.
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

std::optional<uint64_t> parseUint(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return v;
}

// The `index`th blank-separated field of `text` (0-based).
std::string_view field(std::string_view text, size_t index) {
  size_t pos = 0;
  for (size_t i = 0;; ++i) {
    pos = text.find_first_not_of(" \t\n", pos);
    if (pos == std::string_view::npos) return {};
    size_t end = text.find_first_of(" \t\n", pos);
    if (end == std::string_view::npos) end = text.size();
    if (i == index) return text.substr(pos, end - pos);
    pos = end;
  }
}

// The number after "<key>:" or "<key> " at the start of a line.
std::optional<uint64_t> keyedValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.starts_with(key) && line.size() > key.size() && (line[key.size()] == ':' || line[key.size()] == ' ')) {
      return parseUint(field(line.substr(key.size() + 1), 0));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> ResidentMemoryBytes() {
  // statm: total and resident size in pages, first.
  auto statm = readProcFile("/proc/self/statm");
  if (!statm) return std::nullopt;
  auto pages = parseUint(field(*statm, 1));
  long pageSize = sysconf(_SC_PAGESIZE);
  if (!pages || pageSize <= 0) return std::nullopt;
  return *pages * static_cast<uint64_t>(pageSize);
}

std::optional<uint64_t> VirtualMemoryBytes() {
  auto statm = readProcFile("/proc/self/statm");
  if (!statm) return std::nullopt;
  auto pages = parseUint(field(*statm, 0));
  long pageSize = sysconf(_SC_PAGESIZE);
  if (!pages || pageSize <= 0) return std::nullopt;
  return *pages * static_cast<uint64_t>(pageSize);
}

std::optional<double> CPUSeconds() {
  // Fields 14 and 15 of /proc/self/stat: user and system time in clock
  // ticks, counted from the last ')' as the command name may hold blanks.
  auto stat = readProcFile("/proc/self/stat");
  if (!stat) return std::nullopt;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const std::string_view rest = std::string_view(*stat).substr(close + 1);
  auto user = parseUint(field(rest, 14 - 3));
  auto system = parseUint(field(rest, 15 - 3));
  long perSecond = sysconf(_SC_CLK_TCK);
  if (!user || !system || perSecond <= 0) return std::nullopt;
  return static_cast<double>(*user + *system) / static_cast<double>(perSecond);
}

std::optional<uint64_t> MaxFileCount() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
}

std::optional<uint64_t> ThreadCount() {
  auto status = readProcFile("/proc/self/status");
  if (!status) return std::nullopt;
  return keyedValue(*status, "Threads");
}

std::optional<uint64_t> OpenFileCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  // The listing's own descriptor is open only while we count: leave it out.
  const int own = dirfd(dir);
  uint64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto fd = parseUint(name);
    if (fd && static_cast<int64_t>(*fd) == own) continue;
    ++count;
  }
  closedir(dir);
  return count;
}

std::optional<double> ProcessStartUnixSeconds() {
  // Field 22 of /proc/self/stat is the start in clock ticks after boot; the
  // command name before it is in parentheses and may itself hold blanks and
  // parentheses, so count from the last ')'. The boot time is in /proc/stat.
  auto stat = readProcFile("/proc/self/stat");
  auto sys = readProcFile("/proc/stat");
  if (!stat || !sys) return std::nullopt;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto ticks = parseUint(field(std::string_view(*stat).substr(close + 1), 22 - 3));
  auto boot = keyedValue(*sys, "btime");
  long perSecond = sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || perSecond <= 0) return std::nullopt;
  return static_cast<double>(*boot) + static_cast<double>(*ticks) / static_cast<double>(perSecond);
}

#endif

}  // namespace velmaro::common
