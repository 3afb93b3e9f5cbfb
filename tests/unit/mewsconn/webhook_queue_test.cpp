// The webhook queue's orderly stop: what is queued is looked at when time
// allows; what still waits at the deadline is handed back to be named, and
// nothing new is taken meanwhile.
#include "mewsconn/webhook_queue.h"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmaro::mewsconn {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::string>;

TEST(WebhookQueueTest, DrainLooksAtEverythingQueuedWhenTimeAllows) {
  std::mutex mu;
  Ids seen;
  WebhookQueue queue(
      [&](const Ids& batch) {
        std::this_thread::sleep_for(5ms);
        std::lock_guard lock(mu);
        seen.insert(seen.end(), batch.begin(), batch.end());
      },
      100, 1 << 20, 2);
  queue.Add({"a", "b", "c", "d", "e"});
  EXPECT_EQ(queue.Drain(std::chrono::steady_clock::now() + 5s), Ids{});
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (Ids{"a", "b", "c", "d", "e"}));
}

TEST(WebhookQueueTest, DrainHandsBackWhatStillWaitsAtTheDeadlineAndTakesNoMore) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Ids seen;
  {
    WebhookQueue queue(
        [&](const Ids& batch) {
          if (seen.empty()) started.set_value();
          released.wait();
          seen.insert(seen.end(), batch.begin(), batch.end());
        },
        100, 1 << 20, 1);
    queue.Add({"running"});
    started.get_future().wait();
    queue.Add({"x", "y"});
    EXPECT_EQ(queue.Drain(std::chrono::steady_clock::now() + 50ms), (Ids{"x", "y"}));
    EXPECT_EQ(queue.Add({"late"}).refused, 1u);
    release.set_value();
  }  // the batch under way finishes before the queue is gone
  EXPECT_EQ(seen, Ids{"running"});
}

}  // namespace
}  // namespace velmaro::mewsconn
