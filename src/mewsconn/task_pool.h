#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmaro::mewsconn {

// A fixed number of worker threads taking tasks from one FIFO queue. A burst
// of submissions waits in the queue instead of starting a thread each; a task
// runs whole on one worker, so the order of what it does is kept. The workers
// live as long as the pool; the destructor lets queued tasks finish first.
class TaskPool {
 public:
  // `workers` threads (at least one); at most `maxQueued` tasks wait.
  TaskPool(std::string name, int workers, std::size_t maxQueued);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues the task; false (and the task is dropped) when the queue is full.
  bool Submit(std::function<void()> task);

  // Tasks queued or running.
  std::size_t Pending() const;
  // Blocks until nothing is queued or running (tests and benchmarks).
  void WaitIdle() const;

 private:
  void work();

  std::string name_;
  std::size_t maxQueued_;
  mutable std::mutex mu_;
  mutable std::condition_variable wake_;
  mutable std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velmaro::mewsconn
