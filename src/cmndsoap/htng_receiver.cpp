#include "cmndsoap/htng_receiver.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "cmndsoap/replies.h"
#include "cmndsoap/soap.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/per_thread.h"

namespace velmaro::cmndsoap {
namespace {

// "YYYY-MM-DD HH:MM:SS" local time, no zone, from the RFC 3339 stamp.
std::string logTime(std::string_view rfc3339) {
  std::string stamp(rfc3339.substr(0, 19));
  if (stamp.size() > 10) stamp[10] = ' ';
  return stamp;
}

constexpr std::size_t kKeptEntryBytes = 64 * 1024;

// The log's path, joined once per data directory and thread.
const std::string& logPathIn(const std::string& dataDir) {
  struct Joined {
    std::string dir;
    std::string path;
  };
  static common::PerThread<Joined> perThread;
  Joined& joined = perThread.Get();
  if (joined.path.empty() || joined.dir != dataDir) {
    joined.dir = dataDir;
    joined.path = common::JoinPath(joined.dir, "htng_receiver.log");
  }
  return joined.path;
}

// Writes whole entries, one after another (`ends`: where each one ends in
// `text`), setting a full file aside before an entry as AppendHTNGLog says,
// in as few writes as that allows.
void writeEntries(const std::string& path, std::string_view text, std::span<const std::size_t> ends,
                  uint64_t maxBytes) {
  // One lock for the size check, the set-aside and the append, so that two
  // requests never both rename the file (the second would push the fresh file
  // over the kept one and lose it). The file stays open between entries and
  // its size is counted here; both are taken afresh at least once a second,
  // so a log moved or deleted by hand is soon written again.
  static std::mutex mu;
  static common::AppendingFile file;
  static std::string openPath;
  static std::chrono::steady_clock::time_point opened;
  static uint64_t size = 0;
  std::lock_guard lock(mu);
  const auto now = std::chrono::steady_clock::now();
  if (file.IsOpen() && (openPath != path || now - opened > std::chrono::seconds(1))) file.Close();
  auto open = [&] {
    if (!file.Open(path, 0644)) return false;
    std::error_code ec;
    size = std::filesystem::file_size(path, ec);
    if (ec) size = 0;
    openPath = path;
    opened = now;
    return true;
  };
  // The trace is best effort: CMND gets its answer whether or not it was kept.
  auto append = [&](std::size_t from, std::size_t to) {
    if (to > from && file.Append(text.substr(from, to - from))) size += to - from;
  };
  if (!file.IsOpen() && !open()) return;
  std::size_t unwritten = 0;  // the entries from here on wait for one write
  std::size_t from = 0;
  for (std::size_t end : ends) {
    const uint64_t before = size + (from - unwritten);
    if (before > 0 && before + (end - from) > maxBytes) {
      append(unwritten, from);
      unwritten = from;
      file.Close();
      // Setting the full file aside must not hold the request up while the
      // file it replaces is freed.
      (void)common::MoveReplacing(path, path + ".1");
      if (!open()) return;
    }
    from = end;
  }
  append(unwritten, from);
}

// The entries an I/O thread has taken in its current turn: written in one
// go before any of their replies is sent.
struct PendingEntries {
  std::string path;
  uint64_t maxBytes = 0;
  std::string text;
  std::vector<std::size_t> ends;
};
common::PerThread<std::shared_ptr<PendingEntries>> tPending;

void flush(PendingEntries& pending) {
  if (pending.ends.empty()) return;
  writeEntries(pending.path, pending.text, pending.ends, pending.maxBytes);
  pending.text.clear();
  pending.ends.clear();
  if (pending.text.capacity() > kKeptEntryBytes) std::string().swap(pending.text);
}

}  // namespace

void AppendHTNGLog(const std::string& path, std::string_view entry, uint64_t maxBytes) {
  if (!common::DefersBeforeReplies()) {
    const std::size_t end = entry.size();
    writeEntries(path, entry, {&end, 1}, maxBytes);
    return;
  }
  std::shared_ptr<PendingEntries>& held = tPending.Get();
  if (!held) held = std::make_shared<PendingEntries>();
  PendingEntries& pending = *held;
  if (!pending.ends.empty() && (pending.path != path || pending.maxBytes != maxBytes)) flush(pending);
  if (pending.ends.empty()) {
    pending.path = path;
    pending.maxBytes = maxBytes;
    common::RunBeforeReplies([held] { flush(*held); });
  }
  pending.text.append(entry);
  pending.ends.push_back(pending.text.size());
}

common::Response handleHTNG(const common::Request& request, const config::Config& cfg) {
  // One reading of the clock for the log and the reply.
  HTNGReplyData data{.EchoToken = "", .Timestamp = nowTimestamp()};
  const std::string requestTime = logTime(data.Timestamp);
  const std::string& logPath = logPathIn(cfg.DataDir);

  const std::string type = DetectMessageType(request.body);
  data.EchoToken = DetectEchoToken(request.body);
  if (data.EchoToken.empty()) data.EchoToken = "ECHO-" + genEchoToken();

  std::string document =
      type == "HTNG_HotelRoomStatusSearchRQ" ? RenderHTNGRoomStatusSearchResponse(data) : RenderHTNGResponse(data);
  // The request's entry and its response's go in one write, before the reply
  // is sent, so they stand together; the response entry names the request's
  // type, not the reply's.
  // The entry is built in a buffer the thread keeps: an entry is larger than
  // what the allocator keeps at hand for small blocks, and every request
  // writes one.
  static common::PerThread<std::string> perThread;
  std::string& entry = perThread.Get();
  entry.clear();
  entry.append("[").append(requestTime).append("] Request:\n").append(request.body).append("\n\n");
  entry.append("[").append(requestTime).append("] Response: ").append(type).append(" with EchoToken: ");
  entry.append(data.EchoToken).append("\n\n");
  AppendHTNGLog(logPath, entry);
  // A multi-megabyte request's buffer is not kept.
  if (entry.capacity() > kKeptEntryBytes) std::string().swap(entry);
  return common::Response::Text(200, std::move(document), "text/xml; charset=utf-8");
}

}  // namespace velmaro::cmndsoap
