#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/json.h"

namespace velmaro::common {

// What a store found in its file on the last load.
enum class LoadState {
  Missing,     // no file, or it could not be read: the value is T{}
  Parsed,      // the file read back faithfully as the store's value
  Unparsable,  // not JSON, too deeply nested, or a field of the wrong type
};

// A store operation's answer together with the outcome of the write it made
// (success when it wrote nothing). Callers that do not tell their requester
// about a failed write ignore `written` visibly; the store has logged it.
template <typename T>
struct Saved {
  T value;
  Result<void> written;
};

// How a store's value maps to its file. `decode` receives the parsed document
// (already depth-limited; it may move values out of it) and sets `unparsable`
// when something in it did not have the expected shape (the strict field
// readers of common/json.h set it for fields of the wrong type); a value
// decoded with errors is still returned to the store, which decides what of
// it to keep. `encode` gives the file's whole
// text; it may update caches held inside the value (hence non-const).
template <typename T>
struct JsonCodec {
  std::function<T(Json& document, bool& unparsable)> decode;
  std::function<std::string(T& value)> encode;
};

// The skeleton every whole-file JSON store is built on: load -> parsed or
// unparsable, an unparsable file kept as "<file>.corrupt-<UTC stamp>" (one
// log line) before it is replaced, the atomic write, and the value last read
// or written kept in memory. That value is reused only while the file's bytes
// are exactly the bytes last read or written: the file is read on every load
// and compared byte for byte (never by time stamps or inode data, which miss
// a same-size edit within one clock tick), and parsed only when it differs.
// So every load still sees outside edits at once, but an unchanged file is
// not parsed again. An unparsable or missing file is never reused.
//
// Thread-safe: an internal mutex guards the kept value. Values handed out are
// immutable snapshots; Change edits the kept value in place when no snapshot
// of it is held elsewhere, and copies it first otherwise. The owning store
// keeps its own lock for its own semantics (reader-writer rules, a lock held
// across a network call).
template <typename T>
class JsonStore {
 public:
  // `tag` is the service's log tag without brackets ("checkin-admin").
  // Opening removes what writes cut short by an earlier run's end left
  // beside the file (see detail::RemoveUnfinishedWrites).
  JsonStore(std::string path, std::string tag, JsonCodec<T> codec);

  const std::string& Path() const { return path_; }

  // The file's current value; `state` tells what was found.
  std::shared_ptr<const T> Load(LoadState* state = nullptr) const {
    std::lock_guard lock(mu_);
    const LoadState found = refresh();
    if (state) *state = found;
    return value_;
  }

  // Replaces the file with `value` (atomically) and keeps it as the current
  // value. After a load that found the file unparsable, its bytes are kept
  // beside it first. A failed write is returned and drops the kept value, so
  // the next load reads the file again.
  [[nodiscard]] Result<void> Save(T value) {
    std::lock_guard lock(mu_);
    value_ = std::make_shared<T>(std::move(value));
    return write();
  }

  // Loads the current value and lets `edit(T&, LoadState)` change it in
  // place; writes it back when `edit` returns true. Returns the write's
  // outcome (success when nothing was written).
  template <typename Edit>
  [[nodiscard]] Result<void> Change(Edit&& edit) {
    std::lock_guard lock(mu_);
    const LoadState found = refresh();
    if (value_.use_count() > 1) value_ = std::make_shared<T>(*value_);
    if (!std::forward<Edit>(edit)(*value_, found)) return {};
    return write();
  }

  // When the file is missing: creates its directory (a failure is logged as
  // "[<tag>] Failed to create directory for <file>: <reason>") and saves
  // `initial`. An existing file, even an unparsable one, is left alone.
  [[nodiscard]] Result<void> EnsureFile(T initial);

 private:
  // Brings value_ up to date with the file; the caller holds mu_.
  LoadState refresh() const;
  // Encodes value_ and writes it; the caller holds mu_.
  [[nodiscard]] Result<void> write();

  std::string path_;
  std::string tag_;
  JsonCodec<T> codec_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<T> value_ = std::make_shared<T>();
  // The bytes value_ stands for; meaningful only while trusted_ is set.
  mutable std::string bytes_;
  mutable bool trusted_ = false;
  // The last load found the file unparsable: keep a copy before replacing it.
  mutable bool unparsable_ = false;
};

namespace detail {
// Reads the whole file; nullopt when it is missing or unreadable.
std::optional<std::string> ReadStoreFile(const std::string& path);
// The parsed document, or nullopt when the text is not (depth-limited) JSON.
std::optional<Json> ParseStoreText(std::string_view text);
[[nodiscard]] Result<void> MakeStoreDir(const std::string& path, std::string_view tag);
bool StoreFileExists(const std::string& path);
void KeepUnparsableCopy(const std::string& path, std::string_view tag);
[[nodiscard]] Result<void> WriteStoreFile(const std::string& path, std::string_view text);
// Removes the temporary files of writes to `path` that a killed or crashed
// run left (older than a minute, so no write in progress is touched) and
// logs one line when there were any.
void RemoveUnfinishedWrites(const std::string& path, std::string_view tag);
}  // namespace detail

template <typename T>
JsonStore<T>::JsonStore(std::string path, std::string tag, JsonCodec<T> codec)
    : path_(std::move(path)), tag_(std::move(tag)), codec_(std::move(codec)) {
  detail::RemoveUnfinishedWrites(path_, tag_);
}

template <typename T>
LoadState JsonStore<T>::refresh() const {
  auto bytes = detail::ReadStoreFile(path_);
  if (!bytes) {
    trusted_ = false;
    unparsable_ = false;
    value_ = std::make_shared<T>();
    return LoadState::Missing;
  }
  if (trusted_ && *bytes == bytes_) return LoadState::Parsed;

  trusted_ = false;
  auto document = detail::ParseStoreText(*bytes);
  bool unparsable = false;
  if (!document) {
    unparsable = true;
    value_ = std::make_shared<T>();
  } else {
    value_ = std::make_shared<T>(codec_.decode(*document, unparsable));
  }
  unparsable_ = unparsable;
  if (unparsable_) return LoadState::Unparsable;
  bytes_ = std::move(*bytes);
  trusted_ = true;
  return LoadState::Parsed;
}

template <typename T>
Result<void> JsonStore<T>::write() {
  // Whatever was there could not be read back faithfully; keep it for the
  // operator instead of overwriting it silently.
  if (unparsable_) detail::KeepUnparsableCopy(path_, tag_);
  std::string text = codec_.encode(*value_);
  if (auto written = detail::WriteStoreFile(path_, text); !written) {
    trusted_ = false;
    return written;
  }
  unparsable_ = false;
  bytes_ = std::move(text);
  trusted_ = true;
  return {};
}

template <typename T>
Result<void> JsonStore<T>::EnsureFile(T initial) {
  if (detail::StoreFileExists(path_)) return {};
  (void)detail::MakeStoreDir(path_, tag_);  // logged; the write below reports the failure
  return Save(std::move(initial));
}

}  // namespace velmaro::common
