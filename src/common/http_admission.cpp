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
    auto victim = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      const bool evictable = it->phase == Phase::Waiting || it->phase == Phase::Body;
      if (evictable && (victim == slots_.end() || it->since < victim->since)) victim = it;
    }
    if (victim == slots_.end()) return std::nullopt;
    // The victim's own end releases its slot; until then it is not counted.
    victim->phase = Phase::Closed;
    victim->close();
    ++evicted_;
  }
  slots_.push_back(Slot{Phase::Waiting, std::chrono::steady_clock::now(), std::move(close), std::move(stopping)});
  return std::prev(slots_.end());
}

void ConnectionAdmission::SetPhase(Place place, Phase phase, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (place->phase == Phase::Closed) return;
  const bool wasBusy = place->phase != Phase::Waiting;
  if (place->phase == phase) return;
  place->phase = phase;
  if (phase != Phase::Busy) {
    place->since = now == std::chrono::steady_clock::time_point::min() ? std::chrono::steady_clock::now() : now;
  }
  if (wasBusy && phase == Phase::Waiting && stopping_) changed_.notify_all();
}

void ConnectionAdmission::Release(Place place) {
  std::lock_guard lock(mu_);
  if (place->phase == Phase::Closed) --evicted_;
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
  std::array<char, 4096> scratch{};
  for (int i = 0; i < 16 && ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0; ++i) {
  }
#endif
}

}  // namespace velmaro::common
