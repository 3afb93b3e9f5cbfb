#pragma once

#include <chrono>
#include <string>

#include "common/http_client.h"
#include "common/json.h"
#include "common/stay.h"

namespace velmaro::checkinadmin {

inline constexpr std::chrono::milliseconds kGatewayExchangeTimeout{30'000};

// The check-in admin's client of the gateway's action API. Every operation
// returns the result object {"success", "http_code", "error"[, "response"]}
// and never fails otherwise. One client is shared by all handlers.
class CMNDClient {
 public:
  CMNDClient(std::string apiURL, std::string username, std::string password,
             std::chrono::milliseconds timeout = kGatewayExchangeTimeout);

  common::Json makeRequest(const std::string& action, const common::Json& params);
  // Check-out of `room`; with a reservation id, of that stay only: the
  // gateway leaves a room holding another reservation alone and still
  // answers success, with "left_alone": true in the response (see
  // LeftAlone). Without one, whoever is in the room is checked out.
  common::Json SendCheckout(const std::string& room, const std::string& reservationID = "");
  common::Json TestConnection();
  // Check-in; a refusal whose error mentions "occupied" is answered by one
  // check-out and one more check-in.
  common::Json SendCheckin(const common::GatewayCheckIn& checkIn);
  // {"api_url", "connected", "http_code", "error", "response"} from one "test".
  common::Json GetStatus();

 private:
  std::string apiURL_;
  std::string username_;
  std::string password_;
  common::HttpClient client_;
};

// Whether a result of SendCheckout says the gateway left the room alone.
bool LeftAlone(const common::Json& result);

}  // namespace velmaro::checkinadmin
