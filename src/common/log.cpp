/*
 * Stamps messages with the local time and hands each line to one sink under a shared mutex: the
 * configured log file if it can be opened, otherwise a console stream. LogLine and PrintLine
 * differ in that console and in the stamp, which PrintLine adds only while a log file is
 * configured. The file opens at the first line and rotates before a line that would take it past
 * its size limit. RateLimitedLog sits on top with its own mutex and decides which lines reach its
 * writer.
 */
#include "common/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"

namespace velmaro::common {
namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

std::string stamped(std::string_view message) {
  const LocalTime local = LocalParts(std::chrono::system_clock::now());
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.year, local.month, local.day, local.hour,
                local.minute, local.second);
  std::string line = stamp;
  line.append(message);
  // A message that already ends in a newline gets no second one, so no blank line follows it.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

// The log file with its size; guarded by logMutex.
struct LogFile {
  LogFileOptions options;
  std::FILE* file = nullptr;
  std::uintmax_t size = 0;

  bool open() {
    if (file) return true;
    file = std::fopen(options.path.c_str(), "ab");
    if (!file) return false;
    std::error_code ec;
    auto existing = std::filesystem::file_size(options.path, ec);
    // On failure file_size returns the largest uintmax_t, which would wrap in the size check of
    // write, so an unknown size counts as 0.
    size = ec ? 0 : existing;
    return true;
  }

  // <path>.<kept> goes, every other file moves one number up. A file that
  // cannot move (held open elsewhere, say) only delays the rotation.
  void rotate() {
    // Closed before the renames because Windows refuses to move a file that is open this way; the
    // null pointer makes the next open() start afresh.
    std::fclose(file);
    file = nullptr;
    std::error_code ec;
    auto numbered = [&](int n) { return options.path + "." + std::to_string(n); };
    std::filesystem::remove(numbered(options.kept), ec);
    // Runs from the highest number down so that each target is already free: with kept = 3, .3 is
    // removed, .2 becomes .3, .1 becomes .2, and then the current file becomes .1.
    for (int n = options.kept - 1; n >= 1; --n) {
      if (std::filesystem::exists(numbered(n), ec)) std::filesystem::rename(numbered(n), numbered(n + 1), ec);
    }
    if (options.kept > 0) {
      std::filesystem::rename(options.path, numbered(1), ec);
    } else {
      std::filesystem::remove(options.path, ec);
    }
  }

  bool write(std::string_view line) {
    if (!open()) return false;
    // An empty file takes a line of any length, so one longer than maxBytes does not rotate empty
    // files. With maxBytes 100 and size 90, 10 more bytes fit and 11 rotate.
    if (size > 0 && size + line.size() > options.maxBytes) {
      rotate();
      if (!open()) return false;
    }
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
    size += line.size();
    return true;
  }
};

std::optional<LogFile>& logFile() {
  static std::optional<LogFile> file;
  return file;
}

void emit(std::string_view line, std::FILE* console) {
  std::lock_guard lock(logMutex());
  if (auto& file = logFile(); file && file->write(line)) return;
  std::fwrite(line.data(), 1, line.size(), console);
  std::fflush(console);
}

}  // namespace

void LogLine(std::string_view message) { emit(stamped(message), stderr); }

std::string EscapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test, so
    // UTF-8 text would come out escaped.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\x{:02x}", byte);
        } else {
          out += c;
        }
    }
  }
  return out;
}

void LogToFile(LogFileOptions options) {
  std::lock_guard lock(logMutex());
  auto& file = logFile();
  if (file && file->file) std::fclose(file->file);
  file.reset();
  if (!options.path.empty()) file = LogFile{std::move(options)};
}

void Fatal(std::string_view message) {
  LogLine(message);
  // _exit does not flush stdio buffers, so pending stdout text would be lost.
  std::fflush(stdout);
  // _exit: other threads are still serving; running static destructors under
  // them would be a race.
  _exit(1);
}

void PrintLine(std::string_view line) {
  bool toFile = false;
  {
    // The lock must end with this block, since emit takes the same non-recursive mutex.
    std::lock_guard lock(logMutex());
    toFile = logFile().has_value();
  }
  if (toFile) {
    emit(stamped(line), stdout);
    return;
  }
  std::string text(line);
  text += '\n';
  emit(text, stdout);
}

RateLimitedLog::RateLimitedLog(std::chrono::steady_clock::duration window, Clock clock,
                               std::function<void(std::string_view)> write)
    : window_(window),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      write_(write ? std::move(write) : std::function<void(std::string_view)>(LogLine)) {}

void RateLimitedLog::Log(std::string_view cause, std::string_view line) {
  // Causes hold error texts from peers; a peer that varies them without end
  // must not grow this without end either.
  constexpr std::size_t kCausesKept = 1000;
  const auto now = clock_();
  std::string out;
  {
    std::lock_guard lock(mu_);
    auto it = seen_.find(cause);
    if (it != seen_.end() && now - it->second.logged < window_) {
      // With a one-minute window and lines at 0, 10, 20 and 70 s, the first goes out, two are
      // counted here, and the last goes out reporting 2 more.
      ++it->second.leftOut;
      return;
    }
    if (it == seen_.end()) {
      if (seen_.size() >= kCausesKept) {
        std::erase_if(seen_, [&](const auto& entry) { return now - entry.second.logged >= window_; });
        // If every entry is still within its window, all are dropped with their counts, and each
        // cause logs at once the next time.
        if (seen_.size() >= kCausesKept) seen_.clear();
      }
      it = seen_.emplace(std::string(cause), Seen{}).first;
    }
    out.assign(line);
    if (it->second.leftOut > 0) {
      out += fmt::format(" ({} more like it since the last such line)", it->second.leftOut);
    }
    it->second = Seen{.logged = now, .leftOut = 0};
  }
  // Called after mu_ is released, so a slow writer does not hold up other threads' calls.
  write_(out);
}

}  // namespace velmaro::common
