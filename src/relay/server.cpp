#include "relay/server.h"

#include <optional>
#include <string>
#include <utility>

#include "common/log.h"
#include "relay/jetstream.h"

#include <fmt/format.h>

namespace velmaro::relay {

namespace {

using common::Handler;
using common::Request;
using common::Response;
using common::Runs;

}  // namespace

common::Router NewRouter(Relay& relay) {
  using Fn = Response (*)(const Request&, Relay&);
  auto bind = [&relay](Fn fn) -> Handler { return [&relay, fn](const Request& r) { return fn(r, relay); }; };
  const Handler notAllowed = [](const Request&) {
    return Response::JSON(405, common::Json{{"error", "method not allowed"}});
  };
  common::Router router;
  // Both wait on JetStream (a fetch up to kMaxWaitSeconds), so they run on the pool.
  // clang-format off
  // path                     runs          methods and handlers
  router.Exact("/webhook/mews", Runs::OnPool, common::ByMethod({{"POST", bind(HandleWebhook)}}, notAllowed))  // checks Token, stores
        .Subtree("/hotels/",    Runs::OnPool, bind(HandleHotel));  // hotel key; GET <id>/events, POST <id>/ack
  // clang-format on
  return router;
}

namespace {

// Each hotel's waiting fetch holds a handler thread for up to
// kMaxWaitSeconds: room for a few hundred hotels per relay.
constexpr common::ServerLimits kLimits{
    .maxBodyBytes = 2 * kMaxWebhookBytes, .maxConnections = 1024, .handlerThreads = 512};

class Service : public common::HostedService {
 public:
  Service(const config::RelayConfig& cfg, std::unique_ptr<MessageStore> store)
      : HostedService("relay", cfg.Listen), metrics_(Metrics()) {
    relay_.cfg = cfg;
    relay_.store = std::move(store);
    relay_.metrics = &metrics_;
    for (const auto& hotel : cfg.Hotels) {
      relay_.hotels.emplace(hotel.EnterpriseID, hotel);
      common::Logf("[relay] Hotel {}: EnterpriseId {}", hotel.Name.empty() ? "(no name)" : hotel.Name,
                   hotel.EnterpriseID);
    }
    std::string servers;
    for (const auto& s : cfg.NATSServers) servers += (servers.empty() ? "" : ", ") + config::ShownNATSServer(s);
    common::Logf("[relay] NATS servers: {}", servers);
    common::Logf("[relay] Stream {}: {} replicas, messages kept {} days, duplicate window {} s", cfg.Stream,
                 cfg.Replicas, cfg.RetentionDays, cfg.DuplicateWindowSeconds);
    // The figures the store keeps up to date: a scrape never waits on NATS.
    Metrics().OnCollect([this] {
      for (const auto& [id, lag] : relay_.store->Lags()) metrics_.lag.With({id}).Set(static_cast<double>(lag));
    });
    std::optional<common::TLSFiles> tls;
    if (!cfg.TLSCertFile.empty()) tls = common::TLSFiles{cfg.TLSCertFile, cfg.TLSKeyFile};
    SetRouter(NewRouter(relay_), kLimits, std::move(tls));
  }

 protected:
  std::optional<std::string> NotReady() override { return relay_.store->NotReady(); }
  void Quiesce() override { relay_.store->Interrupt(); }

 private:
  RelayMetrics metrics_;
  Relay relay_;
};

}  // namespace

std::unique_ptr<common::HostedService> NewService(const config::RelayConfig& cfg) {
  auto store = NewJetStreamStore(cfg);
  if (!store) common::Fatal("Failed to start the relay: " + store.error().message);
  return std::make_unique<Service>(cfg, std::move(*store));
}

}  // namespace velmaro::relay
