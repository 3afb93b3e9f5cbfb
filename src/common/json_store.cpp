/*
 * Does the file work behind the JsonStore template in plain functions, so that its header needs
 * neither the file nor the log header; failures come back to the template as nullopt or an error
 * result.
 */
#include "common/json_store.h"

#include "common/files.h"
#include "common/log.h"

namespace velmaro::common {

namespace detail {

std::optional<std::string> ReadStoreFile(const std::string& path) {
  auto bytes = ReadFile(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// With ParseJSON's default limit of 64, a value 64 levels deep would no longer read back once
// stored inside an outer object.
std::optional<Json> ParseStoreText(std::string_view text) { return ParseJSON(text, kMaxStoredJSONDepth); }

Result<void> MakeStoreDir(const std::string& path, std::string_view tag) {
  auto made = MakeDirs(DirName(path), 0755);
  if (!made) Logf("[{}] Failed to create directory for {}: {}", tag, path, made.error().message);
  return made;
}

bool StoreFileExists(const std::string& path) { return FileExists(path); }

void KeepUnparsableCopy(const std::string& path, std::string_view tag) { KeepCorruptCopy(path, tag); }

Result<void> WriteStoreFile(const std::string& path, std::string_view text) {
  return WriteFileAtomic(path, text, 0644);
}

void RemoveUnfinishedWrites(const std::string& path, std::string_view tag) {
  // The qualifier is needed: the bare name would find this function, which hides the one in
  // common.
  const auto removed = common::RemoveUnfinishedWrites(path, std::chrono::minutes(1));
  if (removed.empty()) return;
  Logf("[{}] Removed {} unfinished writes of {} left by an earlier run that ended abruptly", tag, removed.size(), path);
}

}  // namespace detail
}  // namespace velmaro::common
