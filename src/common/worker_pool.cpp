#include "common/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/log.h"

namespace velmaro::common {

WorkerPool::WorkerPool(std::size_t max, std::chrono::milliseconds idleLimit)
    : max_(std::max<std::size_t>(1, max)), idleLimit_(idleLimit) {}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Submit(std::function<void()> job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
    jobs_.push_back(std::move(job));
    // An idle thread that is already waking for an earlier job does not
    // count: each queued job beyond the idle threads may start one.
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error& e) {
        // The running threads take the job in turn.
        Logf("http: cannot start handler thread: {}", e.what());
        cv_.notify_one();
      }
    } else {
      cv_.notify_one();
    }
  }
  joinEnded(ended);
}

bool WorkerPool::IsWorker(std::thread::id id) {
  std::lock_guard lock(mu_);
  return std::any_of(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
}

std::size_t WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    threads.swap(threads_);
    threads.insert(threads.end(), std::make_move_iterator(ended_.begin()), std::make_move_iterator(ended_.end()));
    ended_.clear();
  }
  joinEnded(threads);
  std::lock_guard lock(mu_);
  stopping_ = false;
}

void WorkerPool::joinEnded(std::vector<std::thread>& ended) {
  for (auto& t : ended) t.join();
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
    bool woken = cv_.wait_for(lock, idleLimit_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (woken || stopping_) continue;
    // Idle too long: hand this thread's handle to whoever submits or joins
    // next. Join may already hold it (it swapped the list); then it joins us.
    auto self = std::find_if(threads_.begin(), threads_.end(),
                             [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
    if (self == threads_.end()) continue;
    ended_.push_back(std::move(*self));
    threads_.erase(self);
    return;
  }
}

}  // namespace velmaro::common
