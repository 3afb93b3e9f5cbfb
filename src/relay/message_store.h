#pragma once

#include <chrono>
#include <cstdint>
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
  // The hotel's messages not yet acknowledged, oldest first, at most `max`,
  // waiting up to `wait` for the first one. A message handed out and not
  // acknowledged within the store's time (a fetch whose answer never reached
  // the hotel) is handed out again, then possibly after newer ones.
  [[nodiscard]] virtual common::Result<std::vector<StoredMessage>> Fetch(const std::string& enterpriseID, int max,
                                                                         std::chrono::milliseconds wait) = 0;
  // Acknowledges the messages of these tokens, and returns once the store
  // has taken them. An error of kind InvalidInput, with nothing acknowledged,
  // when a token is not one of this hotel's.
  [[nodiscard]] virtual common::Result<void> Ack(const std::string& enterpriseID,
                                                 const std::vector<std::string>& ackTokens) = 0;
  // Messages stored for the hotel and not yet acknowledged.
  [[nodiscard]] virtual common::Result<uint64_t> Lag(const std::string& enterpriseID) = 0;
  // Why the store cannot take messages now, or nullopt.
  virtual std::optional<std::string> NotReady() = 0;
  // Fetches waiting now and later end within half a second with what they
  // have (the relay is stopping).
  virtual void Interrupt() = 0;
};

}  // namespace velmaro::relay
