/*
 * Collects ids without duplicates and hands them in batches to a callback on one worker thread.
 * Add fills a deque for order, a set for lookup and a byte total; the worker and Drain take ids
 * out of all three, so these must change together under the mutex. Drain closes intake before the
 * destructor stops the worker.
 */
#include "mewsconn/webhook_queue.h"

#include <exception>
#include <iterator>
#include <utility>

#include "common/log.h"

namespace velmaro::mewsconn {

WebhookQueue::WebhookQueue(Work work, std::size_t maxIDs, std::size_t maxBytes, std::size_t batch)
    : work_(std::move(work)), maxIDs_(maxIDs), maxBytes_(maxBytes), batch_(batch < 1 ? 1 : batch), thread_([this] {
        this->work();
      }) {}

WebhookQueue::~WebhookQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

WebhookQueue::Added WebhookQueue::Add(const std::vector<std::string>& ids) {
  Added added;
  {
    std::lock_guard lock(mu_);
    for (const auto& id : ids) {
      if (closed_) {
        ++added.refused;
      } else if (waiting_.contains(id)) {
        ++added.waiting;
      } else if (order_.size() >= maxIDs_ || bytes_ + id.size() > maxBytes_) {
        ++added.refused;
      } else {
        waiting_.insert(id);
        order_.push_back(id);
        bytes_ += id.size();
        ++added.queued;
      }
    }
  }
  if (added.queued > 0) wake_.notify_one();
  return added;
}

std::size_t WebhookQueue::Pending() const {
  std::lock_guard lock(mu_);
  return order_.size() + running_;
}

void WebhookQueue::WaitIdle() const {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return order_.empty() && running_ == 0; });
}

std::vector<std::string> WebhookQueue::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // Closing first means the queue can only shrink during the wait below.
  closed_ = true;
  idle_.wait_until(lock, deadline, [this] { return order_.empty() && running_ == 0; });
  std::vector<std::string> left(std::make_move_iterator(order_.begin()), std::make_move_iterator(order_.end()));
  order_.clear();
  waiting_.clear();
  bytes_ = 0;
  return left;
}

void WebhookQueue::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !order_.empty(); });
    if (order_.empty()) return;  // stopping, and everything queued was looked at
    std::vector<std::string> batch;
    while (!order_.empty() && batch.size() < batch_) {
      batch.push_back(std::move(order_.front()));
      order_.pop_front();
      // Leaving the set before the work runs lets the same id be queued again meanwhile.
      waiting_.erase(batch.back());
      bytes_ -= batch.back().size();
    }
    // Set before unlocking, so Pending and WaitIdle never miss a batch that has left the queue.
    running_ = batch.size();
    lock.unlock();
    // Work that throws must not take the worker (and the process) with it.
    try {
      work_(batch);
    } catch (const std::exception& e) {
      common::Logf("[mewsconn] Webhook work failed: {}", e.what());
    } catch (...) {
      common::LogLine("[mewsconn] Webhook work failed");
    }
    lock.lock();
    running_ = 0;
    if (order_.empty()) idle_.notify_all();
  }
}

}  // namespace velmaro::mewsconn
