/*
 * Each service is built, set listening and served on its own thread, which publishes it in its
 * slot under mu_ before serving. Waiters sleep on settled_ until the slots settle or stopping_ is
 * set. Stop walks the slots backwards and moves each service out, so a repeated Stop, such as the
 * destructor's, skips slots already emptied.
 */
#include "app/service_host.h"

#include <utility>

#include "common/log.h"

namespace velmaro::app {

ServiceHost::ServiceHost(std::vector<Maker> makers) {
  slots_.reserve(makers.size());
  for (auto& make : makers) slots_.push_back(Slot{std::move(make), nullptr, false, false, {}});
}

ServiceHost::~ServiceHost() {
  Stop(std::chrono::steady_clock::now());
  for (auto& slot : slots_) {
    if (slot.thread.joinable()) slot.thread.join();
  }
}

void ServiceHost::Start() {
  // The thread keeps a reference to its slot, so slots_ must not grow or reallocate from here on.
  for (auto& slot : slots_) slot.thread = std::thread([this, &slot] { run(slot); });
}

void ServiceHost::run(Slot& slot) {
  std::unique_ptr<common::HostedService> service = slot.make();
  if (auto listening = service->Listen(); !listening) common::Fatal(listening.error().message);
  // Stays valid after the moves below and in Stop, which joins this thread before its service is
  // destroyed.
  common::HostedService& running = *service;
  bool late = false;
  {
    std::lock_guard lock(mu_);
    slot.service = std::move(service);
    slot.settled = true;
    slot.serving = !stopping_;
    // Made after the stop passed it by: it never serves, and the host's
    // destructor stops it.
    late = stopping_;
  }
  settled_.notify_all();
  if (late) return;
  // Stopped before serving, Serve returns at once.
  auto served = running.Serve();
  std::lock_guard lock(mu_);
  slot.serving = false;
  if (!served && !stopping_) common::Fatal(served.error().message);
}

bool ServiceHost::WaitUntilListening() {
  std::unique_lock lock(mu_);
  settled_.wait(lock, [&] {
    if (stopping_) return true;
    for (const auto& slot : slots_) {
      if (!slot.settled) return false;
    }
    return true;
  });
  return !stopping_;
}

bool ServiceHost::AllServing() {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  for (const auto& slot : slots_) {
    if (!slot.serving) return false;
  }
  return true;
}

void ServiceHost::Stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  // Wakes a WaitUntilListening that still waits.
  settled_.notify_all();
  for (auto slot = slots_.rbegin(); slot != slots_.rend(); ++slot) {
    settled_.wait_until(lock, deadline, [&] { return slot->settled; });
    if (!slot->service) continue;
    auto service = std::move(slot->service);
    // run takes mu_ again once Serve returns, so joining with the lock held would deadlock.
    lock.unlock();
    service->Stop(deadline);
    if (slot->thread.joinable()) slot->thread.join();
    lock.lock();
  }
}

}  // namespace velmaro::app
