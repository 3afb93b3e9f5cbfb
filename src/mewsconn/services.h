#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/hotel_time.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/json.h"
#include "common/metrics.h"
#include "common/thread_annotations.h"
#include "config/config.h"
#include "mewsconn/mews_client.h"
#include "mewsconn/rooms.h"
#include "mewsconn/sync_core.h"
#include "mewsconn/synced_state.h"
#include "mewsconn/webhook_queue.h"

namespace velmaro::mewsconn {

// What the connector shows on /metrics beside every service's figures.
struct ConnectorMetrics {
  explicit ConnectorMetrics(common::metrics::Registry& registry);

  common::metrics::Family<common::metrics::Counter>& mewsCalls;        // operation, outcome
  common::metrics::Family<common::metrics::Histogram>& mewsSeconds;    // operation
  common::metrics::Family<common::metrics::Counter>& forwards;         // kind, outcome
  common::metrics::Family<common::metrics::Counter>& reconciliations;  // outcome
  common::metrics::Histogram& reconcileSeconds;
  common::metrics::Gauge& lastReconciled;  // unix time of the last successful run; 0 before
  common::metrics::Gauge& tracked;         // stays in the synced state
  common::metrics::Gauge& queued;          // reservation ids waiting in the webhook queue
};

// What Start creates once and every handler and task shares for the life of
// the process. The client and the state protect themselves; the rest is
// read-only after start, except what the locks below guard.
struct Services {
  config::Config cfg;
  std::unique_ptr<MewsClient> mews;
  std::unique_ptr<SyncedState> state;
  std::string hotelName;  // as fetched at start-up; may be empty
  // The hotel as Mews describes it, read at start and, while unknown, again
  // at most once a minute (KnownEnterprise).
  common::Mutex enterpriseMu;
  Enterprise enterprise GUARDED_BY(enterpriseMu);
  common::TimeZone zone GUARDED_BY(enterpriseMu) = common::TimeZone::UTC();  // the enterprise's; UTC while unknown
  std::chrono::steady_clock::time_point enterpriseAsked GUARDED_BY(enterpriseMu){};
  // One client for every forward to the check-in admin (connections reused).
  std::unique_ptr<common::HttpClient> forwards;
  // One run acts at a time, webhook or reconciliation: from its decision to
  // its last forward. Runs read Mews with no lock held (Mews may keep a run
  // waiting for a minute), and a run acts only when no run that began
  // reading after it has acted already: each run compares with what the one
  // before it left, work for one reservation is done in the order it was
  // asked for, and no two runs forward the same stay.
  common::Mutex syncMu;
  RefusedStays refused GUARDED_BY(syncMu);
  std::uint64_t lastActed GUARDED_BY(syncMu) = 0;  // the ticket of the last run that acted
  std::atomic<std::uint64_t> runsBegun{0};         // tickets: runs in the order they began reading
  // What runs read and keep for the next; held briefly, never across an
  // exchange with Mews.
  common::Mutex readMu;
  std::set<std::string> heldCheckouts GUARDED_BY(readMu);  // a mass check-out waiting for confirmation
  RoomCatalog rooms GUARDED_BY(readMu);                    // every room's category, from the last whole read
  std::set<std::string> roomless GUARDED_BY(readMu);       // checked-in stays without a room, logged once
  // The service's figures; null where tests build the services by hand.
  ConnectorMetrics* metrics = nullptr;
  // Last member: destroyed first, so queued work finishes while the rest lives.
  std::unique_ptr<WebhookQueue> webhookQueue;
};

// The hotel's enterprise as last read; reads configuration/get again when
// its id is still unknown and the last try is a minute old.
Enterprise KnownEnterprise(Services& s) EXCLUDES(s.enterpriseMu);
// The hotel's time zone (UTC while Mews has not named a known one).
common::TimeZone HotelZone(Services& s);
// Takes the enterprise Mews described: its zone when the database knows it,
// else UTC with one log line.
void SetEnterprise(Services& s, Enterprise enterprise) REQUIRES(s.enterpriseMu);

// The start-up steps before serving: Mews client, hotel name, synced state
// loaded (with its log line), the forward client and the webhook pool.
std::unique_ptr<Services> NewServices(const config::Config& cfg, ConnectorMetrics* metrics = nullptr);

// Every JSON reply of the connector: compact, <>& escaped, final line feed,
// "Content-Type: application/json".
common::Response writeJSON(int status, const common::Json& value);
common::Response errorReply(int status, std::string_view message);

}  // namespace velmaro::mewsconn
