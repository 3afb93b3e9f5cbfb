#include "checkinadmin/gateway_client.h"

#include <utility>

#include "common/text.h"

namespace velmaro::checkinadmin {
namespace {

common::Json failure(const common::Json& httpCode, std::string error) {
  return common::Json{{"success", false}, {"http_code", httpCode}, {"error", std::move(error)}};
}

common::Json fromTransportError(const common::TransportError& err) {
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
bool refusedAsOccupied(const common::Json& result) {
  const auto it = result.find("error");
  if (it == result.end() || !it->is_string()) return false;
  return common::ToLowerASCII(it->get_ref<const std::string&>()).find("occupied") != std::string::npos;
}

}  // namespace

CMNDClient::CMNDClient(std::string apiURL, std::string username, std::string password,
                       std::chrono::milliseconds timeout)
    : apiURL_(std::move(apiURL)),
      username_(std::move(username)),
      password_(std::move(password)),
      client_(common::ClientOptions{.timeout = timeout, .caFile = {}}) {}

common::Json CMNDClient::makeRequest(const std::string& action, const common::Json& params) {
  common::Json body{{"action", action}, {"username", username_}, {"password", password_}};
  if (params.is_object()) {
    for (const auto& [key, value] : params.items()) body[key] = value;
  }
  const auto reply = client_.Post(apiURL_, "application/json", common::WriteJSON(body));
  if (!reply) return fromTransportError(reply.error());

  const common::Json status = reply->status;
  if (reply->Header("Content-Type").value_or("").starts_with("application/json")) {
    if (auto parsed = common::ParseJSON(reply->body); parsed && parsed->is_object()) {
      const auto reported = parsed->find("success");
      const bool refused = reported != parsed->end() && reported->is_boolean() && !reported->get<bool>();
      const auto error = parsed->find("error");
      common::Json result{{"success", reply->status == 200 && !refused},
                          {"http_code", status},
                          {"error", error == parsed->end() ? common::Json() : *error}};
      result["response"] = std::move(*parsed);
      return result;
    }
  }
  return common::Json{
      {"success", reply->status == 200}, {"http_code", status}, {"response", reply->body}, {"error", nullptr}};
}

common::Json CMNDClient::SendCheckout(const std::string& room, const std::string& reservationID) {
  return makeRequest("checkout", common::Json(common::GatewayCheckOut{.Room = room, .ReservationID = reservationID}));
}

common::Json CMNDClient::TestConnection() { return makeRequest("test", common::Json::object()); }

common::Json CMNDClient::SendCheckin(const common::GatewayCheckIn& checkIn) {
  const common::Json params = checkIn;
  common::Json first = makeRequest("checkin", params);
  if (common::GetBool(first, "success", false) || !refusedAsOccupied(first)) return first;
  if (!common::GetBool(SendCheckout(checkIn.Room), "success", false)) return first;
  return makeRequest("checkin", params);
}

common::Json CMNDClient::GetStatus() {
  const common::Json test = TestConnection();
  const auto copy = [&](const char* key) {
    const auto it = test.find(key);
    return it == test.end() ? common::Json() : *it;
  };
  return common::Json{{"api_url", apiURL_},
                      {"connected", common::GetBool(test, "success", false)},
                      {"http_code", copy("http_code")},
                      {"error", copy("error")},
                      {"response", copy("response")}};
}

bool LeftAlone(const common::Json& result) {
  if (!common::GetBool(result, "success", false)) return false;
  const auto response = result.find("response");
  return response != result.end() && common::GetBool(*response, common::gateway_reply_keys::kLeftAlone, false);
}

}  // namespace velmaro::checkinadmin
