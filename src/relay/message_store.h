#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmaro::relay {

// A webhook body as the store keeps it, with its place in the stream.
struct StoredMessage {
  uint64_t sequence = 0;
  std::string body;
};

// What one fetch handed a hotel: its next messages in order, and the token
// that acknowledges all of them at once (empty when there are none).
struct Fetched {
  std::vector<StoredMessage> messages;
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
  // The hotel's messages after its acknowledged position, at most `max`,
  // waiting up to `wait` for the first one. Messages handed out and not
  // acknowledged within the store's time are handed out again.
  [[nodiscard]] virtual common::Result<Fetched> Fetch(const std::string& enterpriseID, int max,
                                                      std::chrono::milliseconds wait) = 0;
  // Acknowledges what the fetch that gave `ackToken` handed out, and all
  // before it. An error of kind InvalidInput for a token that is not one of
  // this hotel's.
  [[nodiscard]] virtual common::Result<void> Ack(const std::string& enterpriseID, const std::string& ackToken) = 0;
  // Messages stored for the hotel and not yet acknowledged.
  [[nodiscard]] virtual common::Result<uint64_t> Lag(const std::string& enterpriseID) = 0;
  // Why the store cannot take messages now, or nullopt.
  virtual std::optional<std::string> NotReady() = 0;
};

}  // namespace velmaro::relay
