#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmaro::common {

// Runs jobs on up to `max` threads, each started only when every running one
// is busy; jobs beyond wait in order. The HTTP server runs the handlers that
// call a peer here.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job);
  // Whether the calling thread is one of the pool's.
  bool IsWorker(std::thread::id id);
  // Runs what is queued, then ends the threads. The pool takes jobs again
  // afterwards.
  void Join();

 private:
  void run();

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ids_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace velmaro::common
