#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "checkinadmin/activity_log.h"
#include "checkinadmin/connector_client.h"
#include "checkinadmin/gateway_client.h"
#include "checkinadmin/room_mapping.h"
#include "common/error.h"
#include "common/http_server.h"
#include "common/json.h"
#include "config/config.h"

namespace velmaro::checkinadmin {

// What Start creates once and every handler shares for the life of the
// process. The stores and the client protect themselves; the rest is read-only.
struct Services {
  config::Config cfg;
  std::unique_ptr<RoomMapping> mappings;
  std::unique_ptr<ActivityLog> activity;
  std::unique_ptr<CMNDClient> client;
  std::unique_ptr<ConnectorClient> connector;
  std::string hotelName;  // as fetched at start-up; may be empty
};

// Every JSON reply of the service: compact, <>& escaped, final line feed.
inline common::Response writeJSON(int status, const common::Json& value) {
  return common::Response::JSON(status, value);
}

common::Response errorReply(int status, std::string_view message);
common::Response methodNotAllowed();

}  // namespace velmaro::checkinadmin
