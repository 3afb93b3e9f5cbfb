#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/http_client.h"
#include "common/thread_annotations.h"
#include "mewsconn/services.h"

namespace velmaro::mewsconn {

// Fetches this hotel's Mews webhooks from a hotel group's relay
// (mewsconn.webhook_relay), outbound only: one thread long-polls
// GET <address>/hotels/<EnterpriseId>/events (wait_seconds) with the hotel's
// key, hands each body to IntakeWebhook (the same rules as /webhook/mews,
// without the Token, which the relay checked), then acknowledges those
// messages, so the relay hands out every message at least once, in order
// but for those that come again after a failure before their
// acknowledgement. The EnterpriseId is the one Mews gives this
// hotel (configuration/get); until it is known, and while the relay fails,
// the fetcher waits (1 s, doubling up to 30 s) and tries again, with one log
// line when that starts and one when it ends. Reconciliation covers whatever
// the relay never delivers.
class RelayFetcher {
 public:
  explicit RelayFetcher(Services& s);
  // Ends a fetch under way within about a second and joins the thread;
  // messages fetched and not yet acknowledged come again at the next start.
  ~RelayFetcher();
  RelayFetcher(const RelayFetcher&) = delete;
  RelayFetcher& operator=(const RelayFetcher&) = delete;

  // Why the last exchange with the relay failed, or nullopt.
  std::optional<std::string> LastFailure() const;

 private:
  void run();
  // One fetch and its acknowledgement; the error when either failed.
  common::Result<void> fetchOnce(const std::string& enterpriseID);
  void pause(std::chrono::milliseconds d);

  Services& s_;
  std::shared_ptr<std::atomic<bool>> stop_;
  common::HttpClient client_;
  std::mutex mu_;  // with wake_: a pause ends at once when stop_ is set
  std::condition_variable wake_;
  mutable common::Mutex failureMu_;
  std::optional<std::string> failure_ GUARDED_BY(failureMu_);
  std::thread thread_;
};

}  // namespace velmaro::mewsconn
