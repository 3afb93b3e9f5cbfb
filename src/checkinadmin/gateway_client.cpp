#include "checkinadmin/gateway_client.h"

#include <fmt/format.h>

#include <utility>

#include "common/text.h"

namespace velmaro::checkinadmin {
namespace {

GatewayAnswer answer(contracts::GatewayReply reply, GatewayErrorKind kind) {
  GatewayAnswer out;
  static_cast<contracts::GatewayReply&>(out) = std::move(reply);
  out.Kind = kind;
  return out;
}

GatewayAnswer unreachable(common::Json httpCode, std::string error) {
  return answer({.Success = false, .HTTPCode = std::move(httpCode), .Error = std::move(error), .Response = nullptr},
                GatewayErrorKind::Unreachable);
}

GatewayAnswer fromTransportError(const common::TransportError& err) {
  switch (err.kind) {
    case common::TransportFailure::BadRequest:
      return unreachable(nullptr, "Request creation error: " + err.message);
    case common::TransportFailure::Timeout:
      return unreachable(nullptr, "Request timeout");
    case common::TransportFailure::CutShort:
      return unreachable(err.status, "Read error: " + err.message);
    case common::TransportFailure::Connect:
      break;
  }
  return unreachable(nullptr, "Connection error: " + err.message);
}

// The kind of a reply that was read. A refusal naming an occupied room (in
// any capitalisation: the text is CMND's, passed on by the gateway) is worth
// one check-out and one more try.
GatewayErrorKind kindOf(const contracts::GatewayReply& reply) {
  if (reply.Success) return GatewayErrorKind::None;
  if (reply.Error.is_string() &&
      common::ToLowerASCII(reply.Error.get_ref<const std::string&>()).find("occupied") != std::string::npos) {
    return GatewayErrorKind::RoomOccupied;
  }
  return GatewayErrorKind::Refused;
}

GatewayAnswer classified(contracts::GatewayReply reply) {
  const GatewayErrorKind kind = kindOf(reply);
  return answer(std::move(reply), kind);
}

}  // namespace

CMNDClient::CMNDClient(std::string apiURL, std::string username, std::string password,
                       std::chrono::milliseconds timeout)
    : apiURL_(std::move(apiURL)),
      username_(std::move(username)),
      password_(std::move(password)),
      client_(common::ClientOptions{.timeout = timeout, .caFile = {}}) {}

GatewayAnswer CMNDClient::makeRequest(const std::string& action, const common::Json& params) {
  GatewayAnswer reply = exchange(action, params);
  if (!reply.Success && action != "test") {
    std::string error = reply.Error.is_string() ? reply.Error.get<std::string>() : "";
    if (error.empty()) error = reply.HTTPCode.is_number() ? "HTTP " + reply.HTTPCode.dump() : "no answer";
    const std::string shown = common::EscapeForLog(error);
    std::string room = common::GetString(params, "room", "");
    if (room.empty()) room = common::GetString(params, "new_room", "-");
    failures_.Log(action + " " + shown, fmt::format("[checkin-admin] Gateway {} for room {} failed: {}", action,
                                                    common::EscapeForLog(room), shown));
  }
  return reply;
}

GatewayAnswer CMNDClient::exchange(const std::string& action, const common::Json& params) {
  common::Json body{{"action", action}, {"username", username_}, {"password", password_}};
  if (params.is_object()) {
    for (const auto& [key, value] : params.items()) body[key] = value;
  }
  const auto reply = client_.Post(apiURL_, "application/json", common::WriteJSON(body));
  if (!reply) return fromTransportError(reply.error());

  if (reply->Header("Content-Type").value_or("").starts_with("application/json")) {
    if (auto parsed = common::ParseJSON(reply->body); parsed && parsed->is_object()) {
      const bool refused = !common::GetBool(*parsed, "success", true);
      return classified({.Success = reply->status == 200 && !refused,
                         .HTTPCode = reply->status,
                         .Error = common::GetAny(*parsed, "error"),
                         .Response = std::move(*parsed)});
    }
  }
  return classified(
      {.Success = reply->status == 200, .HTTPCode = reply->status, .Error = nullptr, .Response = reply->body});
}

GatewayAnswer CMNDClient::SendCheckout(const std::string& room, const std::string& reservationID) {
  return makeRequest("checkout",
                     common::Json(contracts::GatewayCheckOut{.Room = room, .ReservationID = reservationID}));
}

GatewayAnswer CMNDClient::TestConnection() { return makeRequest("test", common::Json::object()); }

GatewayAnswer CMNDClient::SendCheckin(const contracts::GatewayCheckIn& checkIn) {
  const common::Json params = checkIn;
  GatewayAnswer first = makeRequest("checkin", params);
  if (first.Kind != GatewayErrorKind::RoomOccupied) return first;
  if (!SendCheckout(checkIn.Room).Success) return first;
  return makeRequest("checkin", params);
}

common::Json CMNDClient::GetStatus() {
  const contracts::GatewayReply test = TestConnection();
  return common::Json{{"api_url", apiURL_},
                      {"connected", test.Success},
                      {"http_code", test.HTTPCode},
                      {"error", test.Error},
                      {"response", test.Response}};
}

}  // namespace velmaro::checkinadmin
