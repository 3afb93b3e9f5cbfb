#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/http_client.h"
#include "common/http_server.h"
#include "common/json.h"
#include "config/config.h"
#include "mewsconn/mews_client.h"
#include "mewsconn/synced_state.h"
#include "mewsconn/task_pool.h"

namespace velmaro::mewsconn {

// Webhook tasks: a few workers, so a burst (a group of 300 arriving) queues
// instead of starting a thread per webhook, and Mews is not flooded.
inline constexpr int kWebhookWorkers = 4;
inline constexpr std::size_t kWebhookQueueLimit = 10'000;

using SteadyTime = std::chrono::steady_clock::time_point;

// When each synced reservation was last decided, as the moment the deciding
// task began reading Mews. Mews is read outside the synced state's lock, so a
// task can reach the lock with an older picture than one that already
// decided: it then leaves that reservation alone, or it would undo a fresher
// decision (a check-in seen by a webhook turned into a check-out by a
// reconciliation that read Mews a moment before). Only used under the synced
// state's lock.
class DecisionStamps {
 public:
  // True when a task whose Mews read began at `readStart` may decide `id`.
  bool MayDecide(const std::string& id, SteadyTime readStart) const;
  void Record(const std::string& id, SteadyTime readStart);

 private:
  std::unordered_map<std::string, SteadyTime> stamps_;
};

// What Start creates once and every handler and task shares for the life of
// the process. The client and the state protect themselves; the rest is
// read-only after start, except `stamps` (guarded by the state's lock).
struct Services {
  config::Config cfg;
  std::unique_ptr<MewsClient> mews;
  std::unique_ptr<SyncedState> state;
  std::string hotelName;  // as fetched at start-up; may be empty
  // One client for every forward to the check-in admin (connections reused).
  std::unique_ptr<common::HttpClient> forwards;
  DecisionStamps stamps;
  // Last member: destroyed first, so queued tasks finish while the rest lives.
  std::unique_ptr<TaskPool> webhookTasks;
};

// The start-up steps before serving: Mews client, hotel name, synced state
// loaded (with its log line), the forward client and the webhook pool.
std::unique_ptr<Services> NewServices(const config::Config& cfg);

// Every JSON reply of the connector: compact, <>& escaped, final line feed,
// "Content-Type: application/json".
common::Response writeJSON(int status, const common::Json& value);
common::Response errorReply(int status, std::string_view message);

// Runs a reconciliation every `interval` on a thread of its own until
// destroyed; logs one summary line for a run that forwarded or failed
// something and nothing for a quiet run.
class BackgroundReconciler {
 public:
  BackgroundReconciler(Services& services, std::chrono::seconds interval);
  ~BackgroundReconciler();
  BackgroundReconciler(const BackgroundReconciler&) = delete;
  BackgroundReconciler& operator=(const BackgroundReconciler&) = delete;

 private:
  void run();

  Services& services_;
  std::chrono::seconds interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velmaro::mewsconn
