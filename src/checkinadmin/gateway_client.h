#pragma once

#include <chrono>
#include <string>

#include "common/http_client.h"
#include "common/json.h"
#include "common/log.h"
#include "contracts/stay.h"

namespace velmaro::checkinadmin {

inline constexpr std::chrono::milliseconds kGatewayExchangeTimeout{30'000};

// What kind of failure a reply of the gateway is, told once where the reply
// is read, so no caller matches the gateway's error text.
enum class GatewayErrorKind {
  None,          // success
  Unreachable,   // no reply was read: connection, time-out, a reply cut short, a request not built
  RoomOccupied,  // a refusal because the room holds a stay (CMND's "Room ... is occupied")
  Refused,       // any other failure the gateway answered with
};

// A reply of the gateway with its kind; a contracts::GatewayReply for every
// reader of the reply itself (its JSON form is the reply's).
struct GatewayAnswer : contracts::GatewayReply {
  GatewayErrorKind Kind = GatewayErrorKind::None;
};

// The check-in admin's client of the gateway's action API. Every operation
// returns what the gateway answered as a GatewayAnswer and never fails
// otherwise. One client is shared by all handlers.
class CMNDClient {
 public:
  CMNDClient(std::string apiURL, std::string username, std::string password,
             std::chrono::milliseconds timeout = kGatewayExchangeTimeout);

  // A reply that is no success is logged ("[checkin-admin] Gateway <action>
  // for room <room> failed: <error>"), once per action and error a minute.
  GatewayAnswer makeRequest(const std::string& action, const common::Json& params);
  // Check-out of `room`; with a reservation id, of that stay only: the
  // gateway leaves a room holding another reservation alone and still
  // answers success, with "left_alone": true in the response (see
  // GatewayReply::LeftAlone). Without one, whoever is in the room is checked
  // out.
  GatewayAnswer SendCheckout(const std::string& room, const std::string& reservationID = "");
  GatewayAnswer TestConnection();
  // Check-in; a RoomOccupied refusal is answered by one check-out and one
  // more check-in.
  GatewayAnswer SendCheckin(const contracts::GatewayCheckIn& checkIn);
  // {"api_url", "connected", "http_code", "error", "response"} from one "test".
  common::Json GetStatus();

 private:
  GatewayAnswer exchange(const std::string& action, const common::Json& params);

  std::string apiURL_;
  std::string username_;
  std::string password_;
  common::HttpClient client_;
  // A failed relay is logged once per action and error a minute.
  common::RateLimitedLog failures_;
};

}  // namespace velmaro::checkinadmin
