#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace velmaro::mewsconn {

// Bounds of the webhook intake: the reservation ids waiting (by count and by
// bytes), the longest id taken, and how many ids one look at Mews takes.
inline constexpr std::size_t kWebhookQueueIDs = 10'000;
inline constexpr std::size_t kWebhookQueueBytes = 1 << 20;
inline constexpr std::size_t kMaxReservationIDBytes = 64;
inline constexpr std::size_t kWebhookBatch = 1000;

// Reservation ids named by webhooks, waiting to be looked at, and the one
// worker that looks at them. A webhook is a hint to look now: an id already
// waiting is not queued again (its next look reads Mews afresh anyway), and
// one worker takes the ids in the order they came, in batches, so the work
// for one reservation is never overtaken by older work for it. An id named
// again while its batch runs is queued again and looked at once more.
class WebhookQueue {
 public:
  using Work = std::function<void(const std::vector<std::string>&)>;

  explicit WebhookQueue(Work work, std::size_t maxIDs = kWebhookQueueIDs, std::size_t maxBytes = kWebhookQueueBytes,
                        std::size_t batch = kWebhookBatch);
  // Lets the queued work finish, then stops the worker.
  ~WebhookQueue();
  WebhookQueue(const WebhookQueue&) = delete;
  WebhookQueue& operator=(const WebhookQueue&) = delete;

  struct Added {
    std::size_t queued = 0;   // new in the queue
    std::size_t waiting = 0;  // already waiting: coalesced
    std::size_t refused = 0;  // the queue was full (left to the next reconciliation)
  };
  Added Add(const std::vector<std::string>& ids);

  // Ids waiting or being looked at.
  std::size_t Pending() const;
  // Blocks until nothing waits and no batch runs (tests and benchmarks).
  void WaitIdle() const;
  // The orderly stop: takes no more ids and waits until everything queued
  // was looked at or `deadline` passed. Returns the ids that were still
  // waiting then, taken out of the queue; a batch already running finishes
  // before the destructor returns.
  std::vector<std::string> Drain(std::chrono::steady_clock::time_point deadline);

 private:
  void work();

  Work work_;
  std::size_t maxIDs_;
  std::size_t maxBytes_;
  std::size_t batch_;
  mutable std::mutex mu_;
  mutable std::condition_variable wake_;
  mutable std::condition_variable idle_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> waiting_;
  std::size_t bytes_ = 0;
  std::size_t running_ = 0;  // ids of the batch being looked at
  bool stopping_ = false;
  bool closed_ = false;  // Drain began: Add refuses
  std::thread thread_;
};

}  // namespace velmaro::mewsconn
