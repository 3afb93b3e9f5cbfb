/*
 * Runs submitted callables on a fixed set of worker threads. Submit appends to a bounded queue and
 * wakes one worker; each worker pops under the lock, runs the task unlocked, then signals
 * idleness. Queue, running count and stop flag share one mutex.
 */
#include "mewsconn/task_pool.h"

#include <exception>
#include <utility>

#include "common/log.h"

namespace velmaro::mewsconn {

TaskPool::TaskPool(std::string name, int workers, std::size_t maxQueued)
    : name_(std::move(name)), maxQueued_(maxQueued) {
  const int n = workers < 1 ? 1 : workers;
  threads_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

bool TaskPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // Only waiting tasks count against the limit, not running ones; a limit of zero refuses every
    // task.
    if (queue_.size() >= maxQueued_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

std::size_t TaskPool::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size() + running_;
}

void TaskPool::WaitIdle() const {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void TaskPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // A stop request alone doesn't end a worker: while tasks remain it keeps taking them.
    if (queue_.empty()) return;  // stopping, and everything queued has run
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    // A task that throws must not take its worker (and the process) with it.
    try {
      task();
    } catch (const std::exception& e) {
      common::Logf("{} task failed: {}", name_, e.what());
    } catch (...) {
      common::Logf("{} task failed", name_);
    }
    lock.lock();
    --running_;
    // The last worker to finish wakes WaitIdle; others may still be running when the queue
    // empties.
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace velmaro::mewsconn
