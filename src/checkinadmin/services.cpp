/*
 * Builds the service's error replies: a JSON object holding one "error" text, sent under the given
 * status.
 */
#include "checkinadmin/services.h"

#include <utility>

namespace velmaro::checkinadmin {

common::Response errorReply(int status, std::string_view message) {
  return writeJSON(status, common::Json{{"error", message}});
}

common::Response methodNotAllowed() { return errorReply(405, "Method not allowed"); }

}  // namespace velmaro::checkinadmin
