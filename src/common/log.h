#pragma once

#include <cstdint>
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
