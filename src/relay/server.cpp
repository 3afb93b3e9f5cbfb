#include "relay/server.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/route_wrappers.h"
#include "relay/jetstream.h"

#include <fmt/format.h>

namespace velmaro::relay {

namespace {

// An acknowledgement names at most kMaxFetch tokens of about a hundred bytes.
constexpr std::size_t kMaxAckBytes = 64 * 1024;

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
  router
      .Before([&relay](const Request& r) { return GuardOperatorPaths(r, relay); })
      // On the head, before any body byte: the Token, the hotel key, the size.
      .CheckHead("/webhook/mews", [&relay](const Request& head) { return CheckWebhookHead(head, relay); })
      .LimitBody("/webhook/mews", kMaxWebhookBytes)
      .CheckHead("/hotels/", [&relay](const Request& head) { return CheckHotelHead(head, relay); })
      .LimitBody("/hotels/", kMaxAckBytes);
  const common::Placement hotelPlacement([](const Request& r) { return IsFetch(r) ? Runs::Deferred : Runs::OnPool; });
  // A webhook waits on JetStream's acknowledgement (up to a second) on the
  // pool; a fetch waits on JetStream holding no thread; an acknowledgement
  // waits on JetStream on the pool.
  // clang-format off
  // path                     runs            methods and handlers
  router.Exact("/webhook/mews", Runs::OnPool,   common::ByMethod({{"POST", bind(HandleWebhook)}}, notAllowed))  // stores
        .Subtree("/hotels/",    hotelPlacement, bind(HandleHotel),  // GET <id>/events (later), POST <id>/ack
                 [&relay](const Request& r, std::shared_ptr<common::Replier> reply) { StartFetch(r, relay, reply); });
  // clang-format on
  return router;
}

namespace {

// Each hotel's waiting fetch holds a connection for up to kMaxWaitSeconds,
// and no thread: room for ten thousand hotels and Mews beside them, inside
// the unit's 65,536 open files.
constexpr common::ServerLimits kLimits{.maxBodyBytes = kMaxWebhookBytes,
                                       .maxConnections = 20'000,
                                       .readTimeout = std::chrono::seconds(10),
                                       .handlerThreads = 64};

// The soft limit of open files raised to the hard one: each connection is a
// file, and the default soft limit (1,024) is below the connection cap.
// Returns the limit now in force.
rlim_t raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
  if (limit.rlim_cur >= limit.rlim_max) return limit.rlim_cur;
  const rlim_t was = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return was;
  common::Logf("[relay] Open files: soft limit raised from {} to {}", was, limit.rlim_max);
  return limit.rlim_max;
}

// kLimits, with the connection cap inside the open files the process may
// have (a few hundred kept for NATS, files and the listener).
common::ServerLimits limitsFor(rlim_t openFiles) {
  common::ServerLimits limits = kLimits;
  constexpr rlim_t kSpare = 256;
  if (openFiles != RLIM_INFINITY && openFiles < static_cast<rlim_t>(limits.maxConnections) + kSpare) {
    limits.maxConnections = static_cast<int>(std::max<rlim_t>(openFiles, 2 * kSpare) - kSpare);
    common::Logf("[relay] At most {} connections: the process may open {} files (the unit sets LimitNOFILE=65536)",
                 limits.maxConnections, openFiles);
  }
  return limits;
}

// The modification time and size of a file, to notice it was replaced.
std::optional<std::pair<int64_t, int64_t>> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<int64_t>(st.st_size)};
}

class Service : public common::HostedService {
 public:
  Service(const config::RelayConfig& cfg, std::unique_ptr<MessageStore> store, common::ServerLimits limits)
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
    SetRouter(NewRouter(relay_), limits, tls);
    if (tls) watcher_ = std::thread([this, files = *tls] { watchTLS(files); });
  }

  ~Service() override { stopWatching(); }

 protected:
  std::optional<std::string> NotReady() override { return relay_.store->NotReady(); }
  void Quiesce() override { relay_.store->Interrupt(); }
  void Drain(std::chrono::steady_clock::time_point) override { stopWatching(); }

 private:
  // The certificate and key are read again when either file changes (looked
  // at every kTLSCheck), so a renewed certificate needs no restart. Files
  // that do not load leave the ones in use.
  void watchTLS(const common::TLSFiles& files) {
    constexpr auto kTLSCheck = std::chrono::seconds(5);
    auto stamps = std::pair{fileStamp(files.certFile), fileStamp(files.keyFile)};
    std::unique_lock lock(watchMu_);
    while (!watchCv_.wait_for(lock, kTLSCheck, [this] { return stopWatch_; })) {
      auto now = std::pair{fileStamp(files.certFile), fileStamp(files.keyFile)};
      if (now == stamps || !now.first || !now.second) continue;
      stamps = now;
      if (auto r = ReloadTLS(files); !r) {
        common::Logf("[relay] TLS certificate not reloaded (the one in use stays): {}", r.error().message);
      } else {
        common::Logf("[relay] TLS certificate and key reloaded from {}", files.certFile);
      }
    }
  }

  void stopWatching() {
    {
      std::lock_guard lock(watchMu_);
      stopWatch_ = true;
    }
    watchCv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }

  RelayMetrics metrics_;
  Relay relay_;
  std::mutex watchMu_;
  std::condition_variable watchCv_;
  bool stopWatch_ = false;
  std::thread watcher_;
};

}  // namespace

std::unique_ptr<common::HostedService> NewService(const config::RelayConfig& cfg) {
  const common::ServerLimits limits = limitsFor(raiseOpenFileLimit());
  auto store = NewJetStreamStore(cfg);
  if (!store) common::Fatal("Failed to start the relay: " + store.error().message);
  return std::make_unique<Service>(cfg, std::move(*store), limits);
}

}  // namespace velmaro::relay
