#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/http_server.h"
#include "common/json.h"

namespace velmaro::testsupport {

// Builds the request value a handler or a router sees, the way the server
// would fill it from the wire: the path percent-decoded, the query kept raw.
//   Dispatch(router, RequestTo("POST", "/webhook/checkin").Key(k).JSON(body));
class RequestTo {
 public:
  RequestTo(std::string method, std::string_view target) {
    request_.method = std::move(method);
    request_.target = std::string(target);
    const auto q = target.find('?');
    request_.path = common::PercentDecode(target.substr(0, q));
    if (q != std::string_view::npos) request_.rawQuery = std::string(target.substr(q + 1));
  }

  RequestTo& Header(std::string name, std::string value) {
    request_.headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // The X-API-Key header; nullopt leaves it out.
  RequestTo& Key(const std::optional<std::string>& key) {
    if (key) Header("X-API-Key", *key);
    return *this;
  }
  RequestTo& Body(std::string body) {
    request_.body = std::move(body);
    return *this;
  }
  // A compact JSON body with its content type.
  RequestTo& JSON(const common::Json& body) {
    Header("Content-Type", "application/json");
    return Body(common::WriteJSON(body));
  }

  const common::Request& Get() const& { return request_; }
  common::Request Get() && { return std::move(request_); }
  operator const common::Request&() const& { return request_; }  // NOLINT: builder reads as the request

 private:
  common::Request request_;
};

// The reply body as JSON; a body that is not JSON reads as the text
// "<unparsable>", so a comparison fails with the reason visible.
inline common::Json BodyOf(const common::Response& response) {
  return common::ParseJSON(response.body).value_or(common::Json("<unparsable>"));
}

}  // namespace velmaro::testsupport
