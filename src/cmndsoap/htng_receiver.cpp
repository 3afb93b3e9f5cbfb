#include "cmndsoap/htng_receiver.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "cmndsoap/replies.h"
#include "cmndsoap/soap.h"
#include "common/clock.h"
#include "common/files.h"

#include <fmt/format.h>

namespace velmaro::cmndsoap {
namespace {

// "YYYY-MM-DD HH:MM:SS" local time, no zone.
std::string logTime(common::TimePoint t) {
  std::string stamp = common::LocalRFC3339(t).substr(0, 19);
  stamp[10] = ' ';
  return stamp;
}

}  // namespace

void AppendHTNGLog(const std::string& path, std::string_view entry, uint64_t maxBytes) {
  // One lock for the size check, the set-aside and the append, so that two
  // requests never both rename the file (the second would push the fresh file
  // over the kept one and lose it).
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > 0 && size + entry.size() > maxBytes) std::filesystem::rename(path, path + ".1", ec);
  // The trace is best effort: CMND gets its answer whether or not it was kept.
  (void)common::AppendFile(path, entry, 0644);
}

common::Response handleHTNG(const common::Request& request, const config::Config& cfg) {
  std::string requestTime = logTime(common::Now());
  const std::string logPath = common::JoinPath(cfg.DataDir, "htng_receiver.log");
  AppendHTNGLog(logPath, fmt::format("[{}] Request:\n{}\n\n", requestTime, request.body));

  std::string type = DetectMessageType(request.body);
  std::string token = DetectEchoToken(request.body);
  if (token.empty()) token = "ECHO-" + genEchoToken();

  HTNGReplyData data{.EchoToken = token, .Timestamp = nowTimestamp()};
  std::string document =
      type == "HTNG_HotelRoomStatusSearchRQ" ? RenderHTNGRoomStatusSearchResponse(data) : RenderHTNGResponse(data);
  // The response entry is written before the reply leaves the handler; it
  // names the request's type, not the reply's.
  AppendHTNGLog(logPath, fmt::format("[{}] Response: {} with EchoToken: {}\n\n", requestTime, type, token));
  return common::Response::Text(200, std::move(document), "text/xml; charset=utf-8");
}

}  // namespace velmaro::cmndsoap
