#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "common/coarse_clock.h"

#include <boost/asio/ip/tcp.hpp>

namespace velmaro::common {

// Which connections an HTTP server holds, and which it lets in. At the cap a
// newcomer takes the place of the connection that has waited longest, for a
// request's headers or for the rest of its body; only when every connection
// is busy with a request is the newcomer told 503 (Refuse). Also the server's
// stop flag: once stopping, no connection is let in.
class ConnectionAdmission {
 public:
  // What a connection is doing; only connections waiting for a request's
  // headers or reading its body may be evicted to make room. A body holds
  // no place against a client with a complete request.
  enum class Phase { Waiting, Body, Busy, Closed };

  // A connection's phase changes on every request and is written without
  // the lock: `phase` moves by compare-and-swap, so an eviction (which
  // marks a slot Closed under the lock) and the connection's own change
  // never cross. `since` is in CoarseClock ticks.
  struct Slot {
    Slot(CoarseClock::time_point start, std::function<void()> closeFn, std::function<void()> stoppingFn)
        : since(start.time_since_epoch().count()), close(std::move(closeFn)), stopping(std::move(stoppingFn)) {}

    std::atomic<Phase> phase = Phase::Waiting;
    std::atomic<CoarseClock::rep> since;  // when the current wait (headers, body) began
    std::function<void()> close;          // asks the connection to close (from any thread)
    std::function<void()> stopping;       // tells a busy connection the server stops (any thread)
  };

  using Place = std::list<Slot>::iterator;

  // `maxConnections` <= 0: no cap.
  explicit ConnectionAdmission(int maxConnections) : max_(maxConnections) {}

  // A place for a new connection, evicting the oldest waiting one at the
  // cap; nullopt when every place is busy or the server is stopping.
  std::optional<Place> Admit(std::function<void()> close, std::function<void()> stopping = nullptr);
  // `now`: the time the new phase began (headers, body), if the caller has it.
  void SetPhase(Place place, Phase phase, CoarseClock::time_point now = CoarseClock::time_point::min());
  // The connection ended: its place is free.
  void Release(Place place);

  // From now on nobody is let in. Returns whether a stop had begun before.
  bool BeginStop();
  bool Stopping() const { return stopping_; }
  // Asks connections to close: all of them, or only those between requests
  // (the others are told the server stops).
  void CloseAll();
  void CloseWaiting();
  // Waits up to `grace` until no connection is busy with a request (its body
  // or its reply); returns
  // how many still are.
  std::size_t WaitUntilIdle(std::chrono::milliseconds grace);

  // Tells a client that cannot be taken 503 without waiting for it: the
  // reply fits in the socket buffer. What the client sent already is read
  // away, so closing does not reset the connection before the reply is read.
  static void Refuse(boost::asio::ip::tcp::socket::native_handle_type fd);

 private:
  std::size_t busyLocked() const;

  const int max_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::list<Slot> slots_;
  std::size_t evicted_ = 0;  // slots marked Closed but not yet released
  // Written under `mu_`; read without it on every reply.
  std::atomic<bool> stopping_ = false;
};

}  // namespace velmaro::common
