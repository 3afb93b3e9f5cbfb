#include "checkinadmin/connector_client.h"

#include <utility>

#include "common/json.h"
#include "contracts/room_mapping.h"

namespace velmaro::checkinadmin {

namespace {

common::ClientOptions withTimeout(std::chrono::milliseconds timeout) {
  common::ClientOptions options;
  options.timeout = timeout;
  return options;
}

}  // namespace

ConnectorClient::ConnectorClient(std::string baseURL, std::chrono::milliseconds timeout)
    : baseURL_(std::move(baseURL)), client_(withTimeout(timeout)) {}

std::string ConnectorClient::FetchHotelName() {
  if (baseURL_.empty()) return "";
  auto reply = client_.Get(baseURL_ + "/internal/hotel-name");
  if (!reply) return "";
  auto body = common::ParseFirstJSON(reply->body);
  if (!body) return "";
  return body->get<contracts::HotelName>().Name;
}

}  // namespace velmaro::checkinadmin
