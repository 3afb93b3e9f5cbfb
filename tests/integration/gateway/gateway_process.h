#pragma once

// The real velmaro process with its gateway pointed at the simulated CMND over
// verified TLS; the tests talk to the gateway on loopback.

#include <memory>
#include <string>

#include "cmnd_sim.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/json.h"
#include "process_harness.h"

#include <gtest/gtest.h>

namespace velmaro {

class GatewayProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = sim_.Start();
    ASSERT_TRUE(started.has_value()) << started.error().message;
    cfg_ = harness::LoopbackConfig(dir_.Path() + "/data");
    harness::UseCMND(cfg_, sim_.Port(), sim::CMNDSimulator::TestCAFile(), "admin", "secret");
    port_ = harness::ListenPort(cfg_, "cmnd_soap");
    proc_ = harness::VelmaroProcess::Start(cfg_);
    ASSERT_TRUE(proc_->WaitForStdout({"[cmnd-soap] Starting on 127.0.0.1:" + std::to_string(port_)}))
        << proc_->Stderr();
    ASSERT_TRUE(harness::WaitForPort(port_));
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // POSTs `body` to `path`, expects 200 with the gateway's CORS header, and
  // returns the reply parsed (a string "unparsable: <body>" when it is not
  // JSON).
  common::Json post(const std::string& path, const common::Json& body) {
    auto reply = client_.Post(url(path), "application/json", body.dump());
    EXPECT_TRUE(reply.has_value()) << reply.error().message;
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->Header("Access-Control-Allow-Origin"), "*");
    return common::ParseJSON(reply->body).value_or(common::Json("unparsable: " + reply->body));
  }
  common::Json api(const common::Json& body) { return post("/cmnd-api.php", body); }

  std::string dataFile(const std::string& name) const {
    return common::ReadFile(dir_.Path() + "/data/" + name).value_or("<missing>");
  }
  // The room state file parsed; null when it is missing or not JSON.
  common::Json stateFile() const {
    return common::ParseJSON(dataFile("cmnd-room-state.json")).value_or(common::Json());
  }

  harness::TempDir dir_;
  sim::CMNDSimulator sim_;
  common::Json cfg_;
  int port_ = 0;
  std::unique_ptr<harness::VelmaroProcess> proc_;
  common::HttpClient client_;
};

}  // namespace velmaro
