#include "checkinadmin/gateway_client.h"

#include <fmt/format.h>

#include <utility>

#include "common/text.h"

namespace velmaro::checkinadmin {
namespace {

contracts::GatewayReply failure(common::Json httpCode, std::string error) {
  return {.Success = false, .HTTPCode = std::move(httpCode), .Error = std::move(error), .Response = nullptr};
}

contracts::GatewayReply fromTransportError(const common::TransportError& err) {
  switch (err.kind) {
    case common::TransportFailure::BadRequest:
      return failure(nullptr, "Request creation error: " + err.message);
    case common::TransportFailure::Timeout:
      return failure(nullptr, "Request timeout");
    case common::TransportFailure::CutShort:
      return failure(err.status, "Read error: " + err.message);
    case common::TransportFailure::Connect:
      break;
  }
  return failure(nullptr, "Connection error: " + err.message);
}

// A refusal worth one check-out and one more try: an error text that
// mentions an occupied room, in any capitalisation.
bool refusedAsOccupied(const contracts::GatewayReply& reply) {
  if (!reply.Error.is_string()) return false;
  return common::ToLowerASCII(reply.Error.get_ref<const std::string&>()).find("occupied") != std::string::npos;
}

}  // namespace

CMNDClient::CMNDClient(std::string apiURL, std::string username, std::string password,
                       std::chrono::milliseconds timeout)
    : apiURL_(std::move(apiURL)),
      username_(std::move(username)),
      password_(std::move(password)),
      client_(common::ClientOptions{.timeout = timeout, .caFile = {}}) {}

contracts::GatewayReply CMNDClient::makeRequest(const std::string& action, const common::Json& params) {
  contracts::GatewayReply reply = exchange(action, params);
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

contracts::GatewayReply CMNDClient::exchange(const std::string& action, const common::Json& params) {
  common::Json body{{"action", action}, {"username", username_}, {"password", password_}};
  if (params.is_object()) {
    for (const auto& [key, value] : params.items()) body[key] = value;
  }
  const auto reply = client_.Post(apiURL_, "application/json", common::WriteJSON(body));
  if (!reply) return fromTransportError(reply.error());

  if (reply->Header("Content-Type").value_or("").starts_with("application/json")) {
    if (auto parsed = common::ParseJSON(reply->body); parsed && parsed->is_object()) {
      const bool refused = !common::GetBool(*parsed, "success", true);
      return {.Success = reply->status == 200 && !refused,
              .HTTPCode = reply->status,
              .Error = common::GetAny(*parsed, "error"),
              .Response = std::move(*parsed)};
    }
  }
  return {.Success = reply->status == 200, .HTTPCode = reply->status, .Error = nullptr, .Response = reply->body};
}

contracts::GatewayReply CMNDClient::SendCheckout(const std::string& room, const std::string& reservationID) {
  return makeRequest("checkout",
                     common::Json(contracts::GatewayCheckOut{.Room = room, .ReservationID = reservationID}));
}

contracts::GatewayReply CMNDClient::TestConnection() { return makeRequest("test", common::Json::object()); }

contracts::GatewayReply CMNDClient::SendCheckin(const contracts::GatewayCheckIn& checkIn) {
  const common::Json params = checkIn;
  contracts::GatewayReply first = makeRequest("checkin", params);
  if (first.Success || !refusedAsOccupied(first)) return first;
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
