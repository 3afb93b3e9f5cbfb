#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace velmaro::common {

// The values that travel over HTTP, shared by the server, the router and the
// client: no socket in sight.

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup of the first header with that name.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);

// What a handler sees of a request: no socket, only values.
struct Request {
  std::string method;
  std::string target;    // the request target as sent
  std::string path;      // the target's path, percent-decoded
  std::string rawQuery;  // the text after '?', undecoded
  Headers headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const { return FindHeader(headers, name); }
  // First value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> Query(std::string_view key) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Replaces a header of that name (case-insensitive) or adds it.
  void SetHeader(std::string_view name, std::string_view value);

  static Response Text(int status, std::string body, std::string_view contentType = "text/plain; charset=utf-8");
  // A compact JSON body with a final line feed and "Content-Type: application/json".
  static Response JSON(int status, const Json& value);
  static Response JSON(int status, const OrderedJson& value);
  // 404 with the plain text "404 page not found\n".
  static Response NotFound();
};

// application/x-www-form-urlencoded body from name/value pairs.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);
// Decodes %XX escapes (and '+' as blank when `plusAsSpace`); a malformed
// escape is kept as it is.
std::string PercentDecode(std::string_view text, bool plusAsSpace = false);
// Strict decoding for request paths: a malformed escape gives nullopt, so the
// request is refused instead of being passed on half-decoded.
std::optional<std::string> DecodePath(std::string_view text);

}  // namespace velmaro::common
