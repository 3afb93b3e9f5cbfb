// A value per thread, made on first use and destroyed as its thread ends, on
// Linux and (built for Windows, run under Wine) on the Windows build, where a
// thread_local with a destructor may run it on freed storage.
#include "common/per_thread.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmaro::common {
namespace {

std::atomic<int> gMade{0};
std::atomic<int> gDestroyed{0};

struct Counted {
  std::string text = std::string(64, 'x');  // on the heap, as the server's buffers are
  Counted() { ++gMade; }
  Counted(const Counted& other) : text(other.text) { ++gMade; }
  ~Counted() {
    // A destructor on freed storage would not find its own text.
    EXPECT_EQ(text.substr(0, 8), "xxxxxxxx");
    ++gDestroyed;
  }
};

TEST(PerThreadTest, EachThreadHasItsOwnValueUntilItEnds) {
  static PerThread<Counted> value;
  static PerThread<std::vector<std::string>> made([] { return std::vector<std::string>(2); });
  const int before = gMade;
  Counted* mine = &value.Get();
  EXPECT_EQ(&value.Get(), mine);
  EXPECT_EQ(made.Get().size(), 2u);

  std::vector<std::thread> threads;
  std::atomic<int> others{0};
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&, i] {
      Counted& theirs = value.Get();
      if (&theirs != mine && &value.Get() == &theirs) ++others;
      theirs.text += std::to_string(i);
      made.Get()[1] = std::to_string(i);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(others, 64);
  // Every thread's value went with its thread; this thread's stays.
  EXPECT_EQ(gMade - before, 65);
  EXPECT_EQ(gDestroyed, 64);
  EXPECT_EQ(mine->text, std::string(64, 'x'));
}

}  // namespace
}  // namespace velmaro::common
