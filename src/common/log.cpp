#include "common/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace velmaro::common {
namespace {
std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

void LogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(logMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Fatal(std::string_view message) {
  LogLine(message);
  std::fflush(stdout);
  // _exit: other threads are still serving; running static destructors under
  // them would be a race.
  _exit(1);
}

void PrintLine(std::string_view line) {
  std::lock_guard lock(logMutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace velmaro::common
