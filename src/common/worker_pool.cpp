#include "common/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/log.h"

namespace velmaro::common {

WorkerPool::WorkerPool(std::size_t max) : max_(std::max<std::size_t>(1, max)) {}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ == 0 && threads_.size() < max_) {
    try {
      threads_.emplace_back([this] { run(); });
      ids_.push_back(threads_.back().get_id());
      return;
    } catch (const std::system_error& e) {
      // The running threads take the job in turn.
      Logf("http: cannot start handler thread: {}", e.what());
    }
  }
  cv_.notify_one();
}

bool WorkerPool::IsWorker(std::thread::id id) {
  std::lock_guard lock(mu_);
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

void WorkerPool::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    threads.swap(threads_);
    ids_.clear();
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  stopping_ = false;
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    cv_.wait(lock);
    --idle_;
  }
}

}  // namespace velmaro::common
