#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmaro::relay {

// A webhook body as the store keeps it, with its place in the stream and the
// token that acknowledges it.
struct StoredMessage {
  uint64_t sequence = 0;
  std::string body;
  std::string ackToken;
};

// Where the relay keeps the webhooks until each hotel has taken its own. The
// relay holds no state of its own: every relay of a group talks to the same
// store, and a relay started again finds everything where it was.
// Implementations are safe for concurrent use.
class MessageStore {
 public:
  virtual ~MessageStore() = default;

  // Stores `body` for the hotel `enterpriseID` and returns once the store
  // has it safe (true), or knew it already under `messageID` (false: a
  // re-sent message). An empty `messageID` stores every delivery.
  [[nodiscard]] virtual common::Result<bool> Publish(const std::string& enterpriseID, std::string_view body,
                                                     const std::string& messageID) = 0;
  // What a fetch hands out: called exactly once per fetch, from whichever
  // thread ends it (never with a lock of the store held). It must not block.
  using FetchDone = std::function<void(common::Result<std::vector<StoredMessage>>)>;
  // Starts a fetch of the hotel's messages not yet acknowledged, oldest
  // first, at most `max`, waiting up to `wait` for the first one; `done`
  // gets them. Holds no thread while it waits. A new fetch of the same hotel
  // ends the one before it, which gets an empty list (at most one such
  // take-over each half second: fetches arriving meanwhile wait their turn,
  // newest first, or end empty with their wait). A message handed out
  // and not acknowledged within the store's time (an answer that never
  // reached the hotel) is handed out again, then possibly after newer ones.
  // Returns a ticket for CancelFetch.
  virtual uint64_t StartFetch(const std::string& enterpriseID, int max, std::chrono::milliseconds wait,
                              FetchDone done) = 0;
  // The fetch's client has gone: the fetch takes nothing more, what it took
  // is handed out again at once, and `done` (if not called yet) gets an
  // empty list. A ticket of a fetch that ended already is ignored.
  virtual void CancelFetch(uint64_t ticket) = 0;
  // StartFetch, waiting for its end (tests, tools).
  common::Result<std::vector<StoredMessage>> Fetch(const std::string& enterpriseID, int max,
                                                   std::chrono::milliseconds wait) {
    std::promise<common::Result<std::vector<StoredMessage>>> got;
    auto future = got.get_future();
    StartFetch(enterpriseID, max, wait,
               [&got](common::Result<std::vector<StoredMessage>> r) { got.set_value(std::move(r)); });
    return future.get();
  }
  // Acknowledges the messages of these tokens, and returns once the store
  // has taken them. An error of kind InvalidInput, with nothing acknowledged,
  // when a token is not one of this hotel's.
  [[nodiscard]] virtual common::Result<void> Ack(const std::string& enterpriseID,
                                                 const std::vector<std::string>& ackTokens) = 0;
  // The latest known count, per hotel, of messages stored and not yet
  // acknowledged (kept up to date in the background; never waits).
  virtual std::map<std::string, uint64_t> Lags() = 0;
  // The largest webhook body the store takes now.
  virtual std::size_t MaxBody() = 0;
  // Why the store cannot take messages now, or nullopt. Never waits.
  virtual std::optional<std::string> NotReady() = 0;
  // Fetches waiting now and later end within half a second with what they
  // have (the relay is stopping).
  virtual void Interrupt() = 0;
};

}  // namespace velmaro::relay
