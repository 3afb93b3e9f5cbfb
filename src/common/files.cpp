/*
 * Reads, replaces, appends to and stamps whole files through raw descriptors, and builds the paths
 * they live under, with one POSIX and one Windows branch where the systems differ. Writes share
 * one loop that copes with short and interrupted writes, and its callers add the path to the bare
 * system text it returns. Replacing goes through a temporary file whose name pattern the clean-up
 * of unfinished writes must match. The one piece of state shared between threads is a queue of
 * descriptors that a background thread closes after a move has unlinked the old target.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <windows.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/log.h"

namespace velmaro::common {
namespace {

#ifdef _WIN32
// Windows has no descriptors to leak into children, and without O_BINARY its
// C library would translate line ends and stop reading at a ^Z byte.
constexpr int kOpenFlags = O_BINARY;
#else
constexpr int kOpenFlags = O_CLOEXEC;
#endif

#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

bool isSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

std::string errnoText(int err) { return std::strerror(err); }

// A single write may take fewer bytes than offered, so the pointer and the count move on by what
// was taken. Of 10 bytes with 4 accepted, the next call offers the last 6. Empty data succeeds
// without a system call. After an error, part of the data may already be in the file.
Result<void> writeAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
#ifdef _WIN32
    // _write takes an unsigned count but returns an int, so a piece is capped at 1 << 30 bytes,
    // which fits both; the loop writes the rest.
    int n = ::_write(fd, p, static_cast<unsigned>(std::min<std::size_t>(left, 1 << 30)));
#else
    ssize_t n = ::write(fd, p, left);
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoText(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// Reads until read() returns 0 instead of asking for the size first, so a file that grows
// meanwhile is still read to its end. An empty file is a success with an empty string.
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | kOpenFlags);
  if (fd < 0) return Fail("open " + path + ": " + errnoText(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + errnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  // mkstemp fills in the six X's in place, so tmp holds the real name afterwards. Sharing the
  // target's directory keeps both on one file system, which rename needs. RemoveUnfinishedWrites
  // relies on this suffix, so change them together.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail("create temporary file for " + path + ": " + errnoText(errno));
  // Takes errno before close and unlink can change it, so it must be called straight after the
  // step that failed.
  auto fail = [&](std::string what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(what + " " + path + ": " + errnoText(err));
  };
  if (auto r = writeAll(fd, data); !r) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail("write " + path + ": " + r.error().message);
  }
  // mkstemp creates 0600; data files are meant to be readable (0644).
  // No fsync: it costs more than the exchange a write records (3-10 ms on the
  // virtual disks hotels run on), and the rename alone already guarantees that
  // a crash of this process leaves the old or the new file whole.
#ifdef _WIN32
  // Windows files have no mode bits; the folder's permissions apply.
  (void)mode;
  (void)fail;
#else
  // Unlike a mode given to open, fchmod is not reduced by the umask. It comes before the rename so
  // that the file never appears under its final name with the temporary one's 0600.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod");
#endif
  // Some file systems report a failed write only at close, so the result is checked while the old
  // file is still in place.
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Fail("close " + path + ": " + errnoText(errno));
  }
#ifdef _WIN32
  // rename() there refuses an existing target; this replaces it in one step.
  if (!::MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD err = ::GetLastError();
    ::unlink(tmp.c_str());
    return Fail("rename " + path + ": windows error " + std::to_string(err));
  }
#else
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail("rename " + path + ": " + errnoText(err));
  }
#endif
  return {};
}

std::vector<std::string> RemoveUnfinishedWrites(const std::string& path, std::chrono::seconds minAge) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  // Directory entries are compared by file name alone. For "/data/state.json" the prefix is
  // "state.json.tmp-", 15 characters, and a match has exactly 21.
  const std::string prefix = fs::path(path).filename().string() + ".tmp-";
  // mkstemp's six characters, letters and digits only.
  auto isTemporary = [&](const std::string& name) {
    // The length test comes first: it keeps the iterator built from the prefix length below within
    // the name.
    return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
  };
  const auto cutoff = fs::file_time_type::clock::now() - minAge;
  std::error_code ec;
  // An error on the directory itself ends the scan with what was removed so far, while fileError
  // is separate for each entry, so one unreadable file does not stop the others.
  for (fs::directory_iterator it(DirName(path), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!isTemporary(name)) continue;
    std::error_code fileError;
    if (!it->is_regular_file(fileError)) continue;
    const auto written = fs::last_write_time(it->path(), fileError);
    if (fileError || written > cutoff) continue;
    if (fs::remove(it->path(), fileError)) removed.push_back(name);
  }
  return removed;
}

// O_APPEND places each write at the file's current end. The mode counts only when the file is
// created, and the umask reduces it.
Result<void> AppendFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | kOpenFlags, static_cast<mode_t>(mode));
  if (fd < 0) return Fail("open " + path + ": " + errnoText(errno));
  auto r = writeAll(fd, data);
  ::close(fd);
  if (!r) return Fail("write " + path + ": " + r.error().message);
  return {};
}

// Lets go of any file opened earlier, so it also serves to switch files. After a failure fd_ is
// negative, and Append refuses until a later Open succeeds.
Result<void> AppendingFile::Open(const std::string& path, unsigned mode) {
  Close();
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | kOpenFlags, static_cast<mode_t>(mode));
  if (fd_ < 0) return Fail("open " + path + ": " + errnoText(errno));
  path_ = path;
  return {};
}

Result<void> AppendingFile::Append(std::string_view data) {
  if (fd_ < 0) return Fail("append: no file open");
  if (auto r = writeAll(fd_, data); !r) return Fail("write " + path_ + ": " + r.error().message);
  return {};
}

void AppendingFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, such as the destructor's, harmless: the old number may by then belong to
  // another file.
  fd_ = -1;
}

#ifndef _WIN32
namespace {

// Closes descriptors on a thread of its own, started at the first use and
// kept for the rest of the process: the last close of an unlinked file frees
// its blocks, which a request must not wait for.
class BackgroundCloser {
 public:
  static void Close(int fd) {
    static auto* closer = new BackgroundCloser;  // never destroyed: its thread may outlive static destructors
    closer->push(fd);
  }

 private:
  BackgroundCloser() {
    try {
      // The thread may run before the constructor returns. That works because the mutex, condition
      // and queue are initialised before this body, and run() does not read running_.
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      running_ = false;
    }
  }

  void push(int fd) {
    // Read without the lock: running_ is set only in the constructor, which the static's
    // initialisation completes before any push. Without a thread, the caller closes the descriptor
    // itself.
    if (!running_) {
      ::close(fd);
      return;
    }
    {
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
    }
    ready_.notify_one();
  }

  void run() {
    std::vector<int> taken;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return !fds_.empty(); });
        // Takes the whole queue at once, so the slow closes below run without the lock and do not
        // hold up push().
        std::swap(taken, fds_);
      }
      for (int fd : taken) ::close(fd);
      // Must be emptied before the next swap, which would otherwise put closed descriptors back in
      // the queue to be closed again.
      taken.clear();
    }
  }

  bool running_ = false;
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<int> fds_;
};

}  // namespace
#endif

Result<void> MoveReplacing(const std::string& from, const std::string& to) {
#ifndef _WIN32
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting for a
  // writer on a named pipe. A failed open, as when the target is missing, just leaves the work to
  // the rename.
  const int held = ::open(to.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (held >= 0) {
    struct stat st {};
    // Only a regular file is unlinked; anything else is left to the rename.
    if (::fstat(held, &st) != 0 || !S_ISREG(st.st_mode) || ::unlink(to.c_str()) != 0) {
      ::close(held);
    } else {
      // The closer owns the descriptor from here on.
      BackgroundCloser::Close(held);
    }
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail("rename " + from + ": " + errnoText(errno));
  return {};
#else
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return Fail("rename " + from + ": " + ec.message());
  return {};
#endif
}

Result<void> MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::path p(path);
  if (std::filesystem::is_directory(p, ec)) return {};
  // Create each missing level with `mode` (subject to the umask), as mkdir -p.
  std::filesystem::path built;
  for (const auto& part : p) {
    // For "/a/b" this grows through "/", "/a" and "/a/b". A trailing separator yields an empty
    // last part, which is skipped.
    built /= part;
    if (part.empty() || std::filesystem::is_directory(built, ec)) continue;
#ifdef _WIN32
    (void)mode;
    if (::_mkdir(built.string().c_str()) != 0 && errno != EEXIST)
#else
    if (::mkdir(built.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
#endif
      return Fail("mkdir " + built.string() + ": " + errnoText(errno));
  }
  // EEXIST is accepted above because another process may create a level between the test and the
  // mkdir. A plain file in that place gives EEXIST too, and this check catches it.
  if (!std::filesystem::is_directory(p, ec)) return Fail("mkdir " + path + ": not a directory");
  return {};
}

// True for directories as well. Links are followed, so a dangling link counts as missing, as does
// a path that cannot be reached.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

#ifdef _WIN32
// The file id changes whenever a new file replaces the old one; the write
// time (100 ns units) and size catch changes in place.
std::optional<FileStamp> StampOf(const std::string& path) {
  // Asks for attributes only and shares everything, so taking a stamp does not get in the way of
  // others reading, writing or replacing the file.
  HANDLE h = ::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  BOOL ok = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  auto wide = [](DWORD high, DWORD low) { return (static_cast<unsigned long long>(high) << 32) | low; };
  // Windows counts in units of 100 ns, so a count of 5 becomes 500.
  auto nanos = [&](const FILETIME& t) { return static_cast<long long>(wide(t.dwHighDateTime, t.dwLowDateTime)) * 100; };
  return FileStamp{info.dwVolumeSerialNumber, wide(info.nFileIndexHigh, info.nFileIndexLow),
                   wide(info.nFileSizeHigh, info.nFileSizeLow), nanos(info.ftLastWriteTime),
                   nanos(info.ftCreationTime)};
}
#else
// A file swapped in by rename has another inode. The status change time also catches a write whose
// modification time was set back afterwards.
std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto nanos = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; };
  return FileStamp{st.st_dev, st.st_ino, static_cast<unsigned long long>(st.st_size), nanos(st.st_mtim),
                   nanos(st.st_ctim)};
}
#endif

std::string JoinPath(std::string_view dir, std::string_view name) {
  // Without this, an empty directory would turn "name" into "/name", a path at the root.
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// Works on the text alone and never looks at the disk, so links are not resolved. "a/b/../../../c"
// goes through "a", "a/b", "a", "", ".." and ends as "../c".
std::string CleanPath(const std::string& input) {
  std::string volume;
  std::string_view path = input;
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    volume = std::string(path.substr(0, 2));
    path.remove_prefix(2);
  }
#endif
  if (path.empty()) return volume + ".";
  const bool rooted = isSeparator(path[0]);
  const std::size_t n = path.size();
  std::string out;
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[:dotdot] is the part ".." can no longer remove
  if (rooted) {
    out += kPathSeparator;
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (isSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSeparator(path[r + 2]))) {
      // path[r + 1] in the condition is within range, as the branch before it already took a "."
      // that ends the path.
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && !isSeparator(out[w])) --w;
        // Drops the last element together with its separator, but never cuts below dotdot. At the
        // root there is nothing to drop, so "/../a" becomes "/a".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += kPathSeparator;
        out += "..";
        // Protects the ".." just written: in "../.." the second one is added after the first
        // instead of cancelling it.
        dotdot = out.size();
      }
    } else {
      // A rooted result of length 1 is the root separator itself, which needs no second one.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += kPathSeparator;
      for (; r < n && !isSeparator(path[r]); ++r) out += path[r];
    }
  }
  // A relative path that cancels out, such as "a/..", names the current directory.
  if (out.empty()) out = ".";
  return volume + out;
}

std::string DirName(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent part; "." gives callers a directory they can open.
  return parent.empty() ? "." : parent;
}

void KeepCorruptCopy(const std::string& path, std::string_view tag) {
  auto bytes = ReadFile(path);
  if (!bytes || bytes->empty()) return;
  // A stamp without colons, so the name is valid on every platform.
  std::string stamp = UTCStamp(Now());
  std::erase(stamp, ':');
  std::erase(stamp, '-');
  std::string copy = path + ".corrupt-" + stamp;
  // WriteFileAtomic would replace an earlier copy with the same stamp, so "-1", "-2" and so on are
  // tried until a name is free.
  for (int n = 1; FileExists(copy); ++n) copy = path + ".corrupt-" + stamp + "-" + std::to_string(n);
  if (auto r = WriteFileAtomic(copy, *bytes); !r) {
    Logf("[{}] {} could not be parsed and could not be kept: {}", tag, path, r.error().message);
    return;
  }
  Logf("[{}] {} could not be parsed; its contents were kept as {}", tag, path, copy);
}

}  // namespace velmaro::common
