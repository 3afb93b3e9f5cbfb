#pragma once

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

// Logs the message and ends the process with status 1 at once, without
// running destructors while other service threads are still serving.
[[noreturn]] void Fatal(std::string_view message);

// Prints one line to stdout and flushes it (stdout is block-buffered when it
// is not a terminal, and operators and tests read these lines live).
void PrintLine(std::string_view line);

}  // namespace velmaro::common
