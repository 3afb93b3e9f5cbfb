#include "common/http_admission.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace velmaro::common {

namespace {

// Sent, best effort, to a client that cannot be taken at all.
constexpr std::string_view kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
    "Content-Length: 20\r\nConnection: close\r\n\r\nService Unavailable\n";

}  // namespace

std::optional<ConnectionAdmission::Place> ConnectionAdmission::Admit(std::function<void()> close,
                                                                     std::function<void()> stopping) {
  std::lock_guard lock(mu_);
  if (stopping_) return std::nullopt;
  if (max_ > 0 && slots_.size() - evicted_ >= static_cast<std::size_t>(max_)) {
    // A connection may leave its wait while it is looked at: the victim is
    // taken only if it is still waiting, else the search starts over.
    for (;;) {
      auto victim = slots_.end();
      Phase victimPhase = Phase::Closed;
      CoarseClock::rep victimSince = 0;
      for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        const Phase phase = it->phase.load(std::memory_order_acquire);
        if (phase != Phase::Waiting && phase != Phase::Body) continue;
        const auto since = it->since.load(std::memory_order_relaxed);
        if (victim == slots_.end() || since < victimSince) {
          victim = it;
          victimPhase = phase;
          victimSince = since;
        }
      }
      if (victim == slots_.end()) return std::nullopt;
      if (!victim->phase.compare_exchange_strong(victimPhase, Phase::Closed, std::memory_order_acq_rel)) continue;
      // The victim's own end releases its slot; until then it is not counted.
      victim->close();
      ++evicted_;
      break;
    }
  }
  slots_.emplace_back(CoarseClock::now(), std::move(close), std::move(stopping));
  return std::prev(slots_.end());
}

void ConnectionAdmission::SetPhase(Place place, Phase phase, CoarseClock::time_point now) {
  // Only the connection itself changes its phase, except that an eviction
  // may mark it Closed at any moment, which the swap notices.
  Phase was = place->phase.load(std::memory_order_acquire);
  if (was == Phase::Closed || was == phase) return;
  if (phase != Phase::Busy) {
    // Written before the phase, so an eviction that sees the new wait sees when it began.
    const auto at = now == CoarseClock::time_point::min() ? CoarseClock::now() : now;
    place->since.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Sequentially consistent, as is the read of the stop flag below: a stop
  // that begins meanwhile either sees this phase or is seen here.
  while (!place->phase.compare_exchange_weak(was, phase)) {
    if (was == Phase::Closed || was == phase) return;
  }
  // Someone waiting for the connections to go idle is woken under the lock,
  // so the wake cannot fall between its check and its wait.
  if (was != Phase::Waiting && phase == Phase::Waiting && stopping_) {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }
}

void ConnectionAdmission::Release(Place place) {
  std::lock_guard lock(mu_);
  if (place->phase.load(std::memory_order_acquire) == Phase::Closed) --evicted_;
  slots_.erase(place);
  if (stopping_) changed_.notify_all();
}

bool ConnectionAdmission::BeginStop() {
  std::lock_guard lock(mu_);
  return stopping_.exchange(true);
}

void ConnectionAdmission::CloseAll() {
  std::lock_guard lock(mu_);
  for (auto& slot : slots_) {
    if (slot.phase != Phase::Closed) slot.close();
  }
}

void ConnectionAdmission::CloseWaiting() {
  std::lock_guard lock(mu_);
  for (auto& slot : slots_) {
    if (slot.phase == Phase::Waiting) {
      slot.close();
    } else if (slot.phase != Phase::Closed && slot.stopping) {
      slot.stopping();
    }
  }
}

std::size_t ConnectionAdmission::WaitUntilIdle(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  // Wakes early only after BeginStop, as SetPhase and Release notify only while stopping;
  // otherwise it can sleep out the grace.
  changed_.wait_for(lock, grace, [&] { return busyLocked() == 0; });
  return busyLocked();
}

std::size_t ConnectionAdmission::busyLocked() const {
  return static_cast<std::size_t>(std::count_if(
      slots_.begin(), slots_.end(), [](const Slot& s) { return s.phase == Phase::Body || s.phase == Phase::Busy; }));
}

void ConnectionAdmission::Refuse(boost::asio::ip::tcp::socket::native_handle_type fd) {
#ifdef _WIN32
  // Windows has no per-call non-blocking flag: the socket is made so.
  u_long nonBlocking = 1;
  ::ioctlsocket(fd, FIONBIO, &nonBlocking);
  (void)::send(fd, kUnavailable.data(), static_cast<int>(kUnavailable.size()), 0);
  ::shutdown(fd, SD_SEND);
  std::array<char, 4096> scratch{};
  for (int i = 0; i < 16 && ::recv(fd, scratch.data(), static_cast<int>(scratch.size()), 0) > 0; ++i) {
  }
#else
  (void)::send(fd, kUnavailable.data(), kUnavailable.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  // Closing a TCP socket with unread input can reset it and lose the reply, so up to 16 × 4096 =
  // 65536 bytes already received are discarded, without blocking.
  std::array<char, 4096> scratch{};
  for (int i = 0; i < 16 && ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0; ++i) {
  }
#endif
}

}  // namespace velmaro::common
