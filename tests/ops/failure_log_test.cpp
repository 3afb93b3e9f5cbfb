// What the log shows an operator when CMND is down: every failed forward and
// CMND call has a line with its action, room and error, and many alike
// failures give a few lines, not one each.

#include <string>

#include <gtest/gtest.h>

#include "common/http_client.h"
#include "common/json.h"
#include "process_harness.h"

namespace velmaro {
namespace {

using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(FailureLogTest, CMNDRefusingConnectionsIsLoggedOncePerCause) {
  harness::TempDir dir;
  // cmnd_port: a loopback port nobody listens on.
  common::Json cfg = harness::LoopbackConfig(dir.Path() + "/data");
  cfg["cmnd_soap"]["cmnd_password"] = "pw";
  cfg["checkin_admin"]["api_key"] = "admin-key";
  cfg["checkin_admin"]["fail_on_missing_mapping"] = false;
  cfg["checkin_admin"]["auto_create_mapping"] = true;
  auto proc = harness::VelmaroProcess::Start(cfg);
  const int adminPort = harness::ListenPort(cfg, "checkin_admin");
  ASSERT_TRUE(harness::WaitForPort(adminPort)) << proc->Stderr();
  ASSERT_TRUE(harness::WaitForPort(harness::ListenPort(cfg, "cmnd_soap")));

  common::HttpClient client(common::ClientOptions{.timeout = 10s, .caFile = {}});
  const std::string url = "http://127.0.0.1:" + std::to_string(adminPort) + "/webhook/checkin";
  for (int i = 0; i < 50; ++i) {
    const common::Json body{{"mews_room", std::to_string(100 + i)}, {"guest_name", "Guest"}};
    auto reply = client.Post(url, "application/json", common::WriteJSON(body), {{"X-API-Key", "admin-key"}});
    ASSERT_TRUE(reply.has_value());
  }
  // The first failure of each side, with what an operator needs.
  ASSERT_TRUE(proc->WaitForStderr(
      {"[cmnd-soap] CMND checkin for room 100 failed: ", "[checkin-admin] Gateway checkin for room 100 failed: "}))
      << proc->Stderr();
  const std::string err = proc->Stderr();
  EXPECT_NE(err.find("Failed to get CAS ticket"), std::string::npos) << err;
  // 50 alike failures within seconds: one line each side.
  EXPECT_EQ(count(err, "[cmnd-soap] CMND checkin for room"), 1u) << err;
  EXPECT_EQ(count(err, "[checkin-admin] Gateway checkin for room"), 1u) << err;
  EXPECT_EQ(proc->Stop(), 0);
}

}  // namespace
}  // namespace velmaro
