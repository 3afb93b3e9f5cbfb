#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velmaro::common {

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to stderr under a lock.
// Never pass tokens, passwords or API keys.
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Outside text made safe for one log line: control characters (line breaks
// included, so a sender cannot forge lines) and DEL written as \n, \r, \t or
// \xNN; everything else as it is.
std::string EscapeForLog(std::string_view text);

// Logs the message and ends the process with status 1 at once, without
// running destructors while other service threads are still serving.
[[noreturn]] void Fatal(std::string_view message);

// Log lines about a peer that keeps failing, at most one per cause per
// window: the first line of a cause goes out at once, the repeats within the
// window are only counted, and the next line of that cause that goes out
// says how many were left out. 50 check-ins failing alike in 10 s give one
// line, not 50. Safe to call from any thread.
class RateLimitedLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `write` takes the lines that go out (LogLine unless given).
  explicit RateLimitedLog(std::chrono::steady_clock::duration window = std::chrono::minutes(1), Clock clock = {},
                          std::function<void(std::string_view)> write = {});

  // Logs `line` unless a line of the same `cause` went out within the
  // window. The cause is what makes two failures alike (the action and the
  // error, say), not what differs between them (the room).
  void Log(std::string_view cause, std::string_view line);

 private:
  struct Seen {
    std::chrono::steady_clock::time_point logged;
    std::uint64_t leftOut = 0;
  };
  std::chrono::steady_clock::duration window_;
  Clock clock_;
  std::function<void(std::string_view)> write_;
  std::mutex mu_;
  std::map<std::string, Seen, std::less<>> seen_;  // guarded by mu_
};

// Where log lines go when the process has no console (a Windows service).
struct LogFileOptions {
  std::string path;
  // A line that would take the file past this size starts a new file first;
  // the older files are kept as "<path>.1" (the newest) to "<path>.<kept>".
  std::uintmax_t maxBytes = 10 * 1024 * 1024;
  int kept = 5;
};

// From now on log lines and printed lines (stamped like log lines) are
// appended to the file instead of stderr and stdout. The file is opened at the
// first line; while it cannot be opened, lines go to stderr. An empty path
// sends the lines back to stderr and stdout.
void LogToFile(LogFileOptions options);

// Prints one line to stdout and flushes it (stdout is block-buffered when it
// is not a terminal, and operators and tests read these lines live).
void PrintLine(std::string_view line);

}  // namespace velmaro::common
