#include "checkinadmin/services.h"

#include <utility>

namespace velmaro::checkinadmin {

common::Result<common::Json> readJSON(const common::Request& request) {
  if (request.body.empty()) return common::Fail("no body");
  auto value = common::ParseFirstJSON(request.body);
  if (!value) return common::Fail("invalid JSON");
  // Decoding null into a map leaves an empty map: callers see no fields.
  if (value->is_null()) return common::Json::object();
  if (!value->is_object()) return common::Fail("JSON value is not an object");
  return std::move(*value);
}

common::Json resultField(const common::Json& object, std::string_view key) {
  if (!object.is_object()) return common::Json();
  auto it = object.find(key);
  return it == object.end() ? common::Json() : *it;
}

common::Response errorReply(int status, std::string_view message) {
  return writeJSON(status, common::Json{{"error", message}});
}

common::Response methodNotAllowed() { return errorReply(405, "Method not allowed"); }

}  // namespace velmaro::checkinadmin
