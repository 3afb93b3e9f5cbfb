// How the gateway counts and logs each action's reply: the outcome label,
// "room not found" at a check-out apart from real CMND errors, and one log
// line per kind of failure a minute.

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "cmndsoap/action.h"
#include "common/metrics.h"
#include "support/prometheus_text.h"

namespace velmaro::cmndsoap {
namespace {

namespace prom = testsupport::prometheus;
using common::Json;

Json cmndReply(bool success, const char* error, Json code) {
  return {{"success", success}, {"error", error == nullptr ? Json(nullptr) : Json(error)}, {"http_code", code}};
}

TEST(CMNDWatchTest, OutcomesAndFailureLines) {
  struct Case {
    const char* action;
    Json reply;
    const char* outcome;
    const char* logged;  // the line's text after the stamp, or nullptr
  } const kCases[] = {
      {"checkin", cmndReply(true, nullptr, 200), "ok", nullptr},
      {"checkout", cmndReply(false, "Room 101 not found", 500), "room_not_found", nullptr},
      {"checkin", cmndReply(false, "Room 101 not found", 500), "cmnd_error",
       "[cmnd-soap] CMND checkin for room 101 failed: Room 101 not found"},
      {"checkout", cmndReply(false, "Guest locked", 500), "cmnd_error",
       "[cmnd-soap] CMND checkout for room 101 failed: Guest locked"},
      {"checkin", cmndReply(false, "Failed to get CAS ticket: refused", 0), "failed",
       "[cmnd-soap] CMND checkin for room 101 failed: Failed to get CAS ticket: refused"},
      {"checkin", Json{{"success", false}, {"error", "Room and guest name required"}}, "refused", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.outcome);
    common::metrics::Registry registry;
    CMNDWatch watch(registry);
    ::testing::internal::CaptureStderr();
    // The same failure many times: one line.
    for (int i = 0; i < 20; ++i) watch.Record(c.action, "101", c.reply, std::chrono::milliseconds(5));
    const std::string err = ::testing::internal::GetCapturedStderr();
    auto scrape = prom::Parse(registry.Render());
    ASSERT_TRUE(scrape.has_value());
    EXPECT_EQ(scrape->Value("velmaro_cmnd_requests_total", {{"action", c.action}, {"outcome", c.outcome}}), 20);
    if (c.logged == nullptr) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_NE(err.find(std::string(c.logged) + "\n"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace velmaro::cmndsoap
