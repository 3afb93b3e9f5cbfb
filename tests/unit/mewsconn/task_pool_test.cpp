// The webhook pool: a burst queues on a few workers instead of starting a
// thread each, nothing queued is lost, and one worker keeps arrival order.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mewsconn/task_pool.h"

#include <gtest/gtest.h>

namespace velmaro::mewsconn {
namespace {

using namespace std::chrono_literals;

// The queue limit of 1000 is well above the burst of 300, so no Submit may be refused; the four
// workers are the only brake.
TEST(TaskPoolTest, BurstRunsOnTheFixedWorkersAndEveryTaskRuns) {
  constexpr int kWorkers = 4;
  constexpr int kBurst = 300;
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  std::atomic<int> done{0};
  std::mutex mu;
  std::vector<std::thread::id> threads;
  {
    TaskPool pool("test", kWorkers, 1000);
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        int now = ++running;
        int seen = mostAtOnce.load();
        // Raises the maximum without a lock. A failed exchange reloads seen: with now 3 and seen
        // 2, if another task has stored 4 meanwhile, seen becomes 4 and the loop ends.
        while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
        }
        {
          std::lock_guard lock(mu);
          if (std::find(threads.begin(), threads.end(), std::this_thread::get_id()) == threads.end()) {
            threads.push_back(std::this_thread::get_id());
          }
        }
        // Keeps tasks alive long enough to overlap; otherwise a pool with too many threads could
        // pass unnoticed.
        std::this_thread::sleep_for(100us);
        --running;
        ++done;
      }));
    }
    pool.WaitIdle();
    EXPECT_EQ(pool.Pending(), 0u);
  }
  EXPECT_EQ(done.load(), kBurst);
  EXPECT_LE(mostAtOnce.load(), kWorkers);
  EXPECT_LE(threads.size(), static_cast<std::size_t>(kWorkers));
}

// Task 5 throws, and the other 19 must still run in order on the same worker. order needs no lock,
// as one worker writes it and it is read after WaitIdle.
TEST(TaskPoolTest, OneWorkerKeepsOrderAndSurvivesAThrowingTask) {
  std::vector<int> order;
  TaskPool pool("test", 1, 100);
  for (int i = 0; i < 20; ++i) {
    pool.Submit([&order, i] {
      if (i == 5) throw std::runtime_error("boom");
      order.push_back(i);
    });
  }
  pool.WaitIdle();
  std::vector<int> want;
  for (int i = 0; i < 20; ++i) {
    if (i != 5) want.push_back(i);
  }
  EXPECT_EQ(order, want);
}

TEST(TaskPoolTest, FullQueueRefusesInsteadOfGrowing) {
  std::mutex gate;
  std::unique_lock hold(gate);
  TaskPool pool("test", 1, 2);
  // The limit of 2 counts waiting tasks, not the running one. Without waiting for this flag, the
  // first task might still hold a queue place and the third Submit would be refused.
  std::atomic<bool> started{false};
  ASSERT_TRUE(pool.Submit([&] {
    started = true;
    std::lock_guard wait(gate);
  }));
  while (!started) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(pool.Submit([] {}));
  EXPECT_TRUE(pool.Submit([] {}));
  EXPECT_FALSE(pool.Submit([] {}));
  hold.unlock();
  pool.WaitIdle();
  EXPECT_TRUE(pool.Submit([] {}));
}

}  // namespace
}  // namespace velmaro::mewsconn
