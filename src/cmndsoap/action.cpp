#include "cmndsoap/action.h"

#include <string>

#include <fmt/format.h>

#include "common/text.h"

namespace velmaro::cmndsoap {

CMNDClient& ActionRequest::Client() {
  // Built on the first call and then kept, so later calls get the same client.
  if (!client_) client_.emplace(NewCMNDClient(username, password, cfg));
  return *client_;
}

std::string ActionRequest::Field(std::string_view key) const { return common::GetString(body, key, ""); }

common::Json nilIfEmpty(const std::string& text) {
  if (text.empty()) return nullptr;
  return text;
}

common::Json CMNDReply(const CMNDResult& result) {
  return {{"success", result.Success}, {"error", nilIfEmpty(result.Error)}, {"http_code", result.HTTPCode}};
}

common::Json Refusal(std::string_view error) { return {{"success", false}, {"error", error}}; }

CMNDWatch::CMNDWatch(common::metrics::Registry& registry)
    : exchanges_(
          registry.AddCounter("velmaro_cmnd_requests_total",
                              "Gateway actions by action and outcome (ok, cmnd_error, room_not_found, failed, refused, "
                              "local).",
                              {"action", "outcome"})),
      seconds_(registry.AddHistogram("velmaro_cmnd_request_duration_seconds",
                                     "Time of one gateway action that went to CMND, login included.",
                                     common::metrics::LatencyBuckets(), {"action"})) {}

void CMNDWatch::Record(std::string_view action, std::string_view room, const common::Json& reply,
                       std::chrono::duration<double> took) {
  const bool success = common::GetBool(reply, "success", false);
  const auto code = reply.find("http_code");
  const bool asked = code != reply.end() && code->is_number();
  const int status = asked ? code->get<int>() : 0;
  std::string_view outcome;
  if (!asked) {
    outcome = success ? "local" : "refused";
  } else if (success) {
    outcome = "ok";
  } else {
    outcome = status > 0 && status != 401 && status != 403 ? "cmnd_error" : "failed";
  }
  const std::string error = common::GetString(reply, "error", "");
  if (outcome == "cmnd_error" && action == "checkout" &&
      common::ToLowerASCII(error).find("not found") != std::string::npos) {
    outcome = "room_not_found";
  }
  if (outcome == "failed" || outcome == "cmnd_error") {
    const std::string shownError = common::EscapeForLog(error.empty() ? "no error text" : error);
    failures_.Log(fmt::format("{} {} {}", outcome, action, shownError),
                  fmt::format("[cmnd-soap] CMND {} for room {} failed: {}", action,
                              room.empty() ? "-" : common::EscapeForLog(room), shownError));
  }
  exchanges_.With({std::string(action), std::string(outcome)}).Inc();
  if (!asked) return;
  seconds_.With({std::string(action)}).Observe(took.count());
  if (outcome == "ok" || outcome == "cmnd_error" || outcome == "room_not_found") Reached();
}

void CMNDWatch::RecordGetConfig() {
  common::metrics::Counter* counter = getConfigLocal_.load(std::memory_order_acquire);
  if (counter == nullptr) {
    // With() hands out the same series to every caller, so a race here
    // stores the same pointer twice.
    counter = &exchanges_.With({"get_config", "local"});
    getConfigLocal_.store(counter, std::memory_order_release);
  }
  counter->Inc();
}

void CMNDWatch::Reached() {
  lastReached_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

bool CMNDWatch::ReachedWithin(std::chrono::steady_clock::duration window) const {
  const auto last = lastReached_.load(std::memory_order_relaxed);
  // Zero stands for no recorded contact; without this test the clock's epoch could pass for a
  // recent one.
  if (last == 0) return false;
  return std::chrono::steady_clock::now() -
             std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last)) <=
         window;
}

}  // namespace velmaro::cmndsoap
