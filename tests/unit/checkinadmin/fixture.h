#pragma once

// In-process fixture for the check-in admin's handlers: the real route table
// over real stores in a temp dir, and a scripted fake gateway on loopback that
// records the actions it receives.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checkinadmin/server.h"
#include "common/http_client.h"
#include "common/json.h"
#include "support/json_peer.h"
#include "support/temp_dir.h"

namespace velmaro::checkinadmin::testing {

using common::Json;

// The gateway's action API as the check-in admin sees it: every request body is
// recorded; each action answers its scripted replies in turn, then
// {"success": true}.
class FakeGateway {
 public:
  using Reply = testsupport::PeerReply;

  std::string URL() const { return peer_.URL("/cmnd-api.php"); }
  void Script(const std::string& action, Reply reply) { peer_.Script("/cmnd-api.php", action, std::move(reply)); }
  std::vector<Json> Received() const { return peer_.Bodies(); }
  // "action room" per request, oldest first.
  std::vector<std::string> Actions() const {
    std::vector<std::string> out;
    for (const auto& r : Received()) out.push_back(common::GetString(r, "action") + " " + common::GetString(r, "room"));
    return out;
  }
  void Clear() { peer_.Clear(); }

 private:
  testsupport::JsonPeer peer_{"action"};
};

class HandlersTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "k3y-for-tests";

  void SetUp() override {
    cfg_.DataDir = dir_.Path() + "/data";
    cfg_.CheckinAdmin.APIKey = kKey;
    cfg_.CheckinAdminCMNDApiURL = gateway_.URL();
    cfg_.CheckinAdminMewsconnURL = "";  // no connector: the hotel name stays empty
    Rebuild();
  }

  // Recreates the services and routes from cfg_ (the stores keep their files).
  void Rebuild() {
    router_.reset();
    services_ = NewServices(cfg_);
    router_ = std::make_unique<common::Router>(NewRouter(*services_));
  }

  common::Response Call(const std::string& method, const std::string& target, const std::string& body = "",
                        std::optional<std::string> key = kKey) {
    common::Request r;
    r.method = method;
    r.target = target;
    const auto q = target.find('?');
    r.path = common::PercentDecode(target.substr(0, q));
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    if (key) r.headers.emplace_back("X-API-Key", *key);
    r.body = body;
    return router_->Dispatch(r);
  }
  static Json Body(const common::Response& r) { return common::ParseJSON(r.body).value_or(Json("<unparsable>")); }

  void Map(const std::string& mews, const std::string& cmnd) {
    EXPECT_TRUE(services_->mappings->SetMapping(mews, cmnd, ""));
  }
  Event EventOf(const common::Response& r) {
    auto event = services_->activity->GetEvent(common::GetString(Body(r), "event_id"));
    EXPECT_TRUE(event.has_value()) << r.body;
    return event.value_or(Event{});
  }

  FakeGateway gateway_;
  testsupport::TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<common::Router> router_;
};

}  // namespace velmaro::checkinadmin::testing
