#pragma once

#include <chrono>
#include <string>

#include "common/http_client.h"
#include "common/json.h"
#include "common/log.h"
#include "contracts/stay.h"

namespace velmaro::checkinadmin {

inline constexpr std::chrono::milliseconds kGatewayExchangeTimeout{30'000};

// The check-in admin's client of the gateway's action API. Every operation
// returns what the gateway answered as a GatewayReply and never fails
// otherwise. One client is shared by all handlers.
class CMNDClient {
 public:
  CMNDClient(std::string apiURL, std::string username, std::string password,
             std::chrono::milliseconds timeout = kGatewayExchangeTimeout);

  // A reply that is no success is logged ("[checkin-admin] Gateway <action>
  // for room <room> failed: <error>"), once per action and error a minute.
  contracts::GatewayReply makeRequest(const std::string& action, const common::Json& params);
  // Check-out of `room`; with a reservation id, of that stay only: the
  // gateway leaves a room holding another reservation alone and still
  // answers success, with "left_alone": true in the response (see
  // GatewayReply::LeftAlone). Without one, whoever is in the room is checked
  // out.
  contracts::GatewayReply SendCheckout(const std::string& room, const std::string& reservationID = "");
  contracts::GatewayReply TestConnection();
  // Check-in; a refusal whose error mentions "occupied" is answered by one
  // check-out and one more check-in.
  contracts::GatewayReply SendCheckin(const contracts::GatewayCheckIn& checkIn);
  // {"api_url", "connected", "http_code", "error", "response"} from one "test".
  common::Json GetStatus();

 private:
  contracts::GatewayReply exchange(const std::string& action, const common::Json& params);

  std::string apiURL_;
  std::string username_;
  std::string password_;
  common::HttpClient client_;
  // A failed relay is logged once per action and error a minute.
  common::RateLimitedLog failures_;
};

}  // namespace velmaro::checkinadmin
