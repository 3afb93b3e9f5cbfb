#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmaro::common {

// Runs jobs on up to `max` threads, each started only when every running one
// is busy; jobs beyond wait in order. A thread idle for `idleLimit` ends, so a
// burst leaves no threads behind. The HTTP server runs the handlers that call
// a peer here.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max, std::chrono::milliseconds idleLimit = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job);
  // Whether the calling thread is one of the pool's.
  bool IsWorker(std::thread::id id);
  // Threads running now, busy or idle.
  std::size_t Threads();
  // Runs what is queued, then ends the threads. The pool takes jobs again
  // afterwards.
  void Join();

 private:
  void run();
  // Joins the threads that ended on their own; called without mu_ held.
  void joinEnded(std::vector<std::thread>& ended);

  const std::size_t max_;
  const std::chrono::milliseconds idleLimit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  // Threads that ended after idling, joined by the next Submit or Join.
  std::vector<std::thread> ended_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace velmaro::common
