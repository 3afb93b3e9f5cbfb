#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmaro::common {

[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Replaces the file's contents atomically: writes a temporary file in the same
// directory, sets `mode`, and renames it over `path`, so a crash leaves either
// the old or the new contents, never half of one.
[[nodiscard]] Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);

// Removes what WriteFileAtomic leaves of `path` when the process dies between
// creating its temporary file and the rename: "<path>.tmp-XXXXXX" files last
// written at least `minAge` ago (a younger one may be a write in progress, of
// this process or of another started on the same directory). Returns the
// names of the files removed; files it cannot read or remove are left alone.
std::vector<std::string> RemoveUnfinishedWrites(const std::string& path, std::chrono::seconds minAge);

// Appends to a file, creating it with `mode` when missing.
[[nodiscard]] Result<void> AppendFile(const std::string& path, std::string_view data, unsigned mode = 0644);

// Renames `from` to `to`, replacing what `to` held, without the caller
// waiting while the replaced file is freed (milliseconds for a log of a few
// megabytes, most of it the file system's care for the file replaced): on
// POSIX the old `to` is unlinked while held open, so the rename replaces
// nothing, and its last descriptor is closed on a background thread. When
// the rename fails, the old `to` may already be gone.
[[nodiscard]] Result<void> MoveReplacing(const std::string& from, const std::string& to);

// A file kept open for appending, for a log written on every request. Not
// thread-safe: its owner serialises the calls.
class AppendingFile {
 public:
  AppendingFile() = default;
  ~AppendingFile() { Close(); }
  AppendingFile(const AppendingFile&) = delete;
  AppendingFile& operator=(const AppendingFile&) = delete;

  // Opens `path` for appending, creating it with `mode` when missing.
  [[nodiscard]] Result<void> Open(const std::string& path, unsigned mode = 0644);
  bool IsOpen() const { return fd_ >= 0; }
  [[nodiscard]] Result<void> Append(std::string_view data);
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Creates a directory and its missing parents with `mode`; existing is fine.
[[nodiscard]] Result<void> MakeDirs(const std::string& path, unsigned mode = 0755);

bool FileExists(const std::string& path);

// What identifies one version of a file: any write, rename or hand edit
// changes it. A store may trust what it last read or wrote while the stamp of
// the file is unchanged.
struct FileStamp {
  unsigned long long device = 0, inode = 0, size = 0;
  long long modifiedNanos = 0, changedNanos = 0;
  bool operator==(const FileStamp&) const = default;
};
// nullopt when the file cannot be stat'ed (missing, no access).
std::optional<FileStamp> StampOf(const std::string& path);

// Joins a directory and a file name with one separator.
std::string JoinPath(std::string_view dir, std::string_view name);
std::string DirName(const std::string& path);
// Lexical path cleaning: repeated separators, "." and resolvable ".." removed,
// no trailing separator, "" becomes ".". On Windows both slashes separate, the
// result uses '\\', and a drive letter ("C:") is kept in front.
std::string CleanPath(const std::string& path);

// Keeps the bytes of a data file that could not be parsed beside it, as
// "<path>.corrupt-<UTC stamp>", before a store replaces it, and logs one line
// naming the copy. Does nothing for a missing or empty file.
void KeepCorruptCopy(const std::string& path, std::string_view tag);

}  // namespace velmaro::common
