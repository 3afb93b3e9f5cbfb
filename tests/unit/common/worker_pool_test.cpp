#include "common/worker_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmaro::common {
namespace {

using namespace std::chrono_literals;

bool eventually(auto condition) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// A burst of peer calls used to leave its threads behind for the life of the
// process (a soak grew by one thread per concurrent call ever seen).
TEST(WorkerPool, GrowsForABurstUpToItsCapThenEndsIdleThreads) {
  WorkerPool pool(3, 50ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started = 0, done = 0;
  for (int i = 0; i < 5; ++i) {
    pool.Submit([&] {
      ++started;
      released.wait();
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return started == 3; }));
  EXPECT_EQ(pool.Threads(), 3u);  // the cap holds; two jobs wait their turn
  release.set_value();
  ASSERT_TRUE(eventually([&] { return done == 5; }));
  ASSERT_TRUE(eventually([&] { return pool.Threads() == 0; }));

  // After its threads ended the pool still runs work, and Join runs what is
  // queued.
  for (int i = 0; i < 4; ++i) pool.Submit([&] { ++done; });
  pool.Join();
  EXPECT_EQ(done, 9);
}

}  // namespace
}  // namespace velmaro::common
