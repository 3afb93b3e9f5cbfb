#pragma once

#include <functional>
#include <mutex>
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

// The reply to a request whose route answers later (Runs::Deferred): its
// handler returns at once and keeps this, and whoever has the answer gives it
// with Reply, from any thread, once. The first Reply wins; later calls are
// ignored. Dropping the last reference without a reply answers 500.
//
// The server tells the holder when waiting is pointless: the client closed or
// reset the connection before the reply, or the server is stopping (then a
// reply given at once still goes out, with "Connection: close"). Gone() says
// so, and each OnGone callback is called once when it happens (at once, on
// the caller's thread, when it has happened already); callbacks never run
// under the replier's lock, so they may call Reply. Once a reply is given,
// callbacks not yet called are dropped.
class Replier {
 public:
  // `deliver` takes the reply to the client, from the thread that gives it;
  // it must not block (the server's posts the write to the connection).
  explicit Replier(std::function<void(Response)> deliver) : deliver_(std::move(deliver)) {}
  // Unanswered: 500 "Internal Server Error".
  ~Replier();
  Replier(const Replier&) = delete;
  Replier& operator=(const Replier&) = delete;

  // Sends `reply`; true when this call was the one that answered.
  bool Reply(Response reply);
  bool Replied() const;
  bool Gone() const;
  void OnGone(std::function<void()> callback);
  // Runs `observe` with the reply on the thread that gives it, just before
  // it goes (metrics, logs); must not block.
  void BeforeReply(std::function<void(const Response&)> observe);

  // The server's side: the client has gone or the server stops. Runs the
  // OnGone callbacks; further calls do nothing.
  void MarkGone();

 private:
  mutable std::mutex mu_;
  bool replied_ = false;
  bool gone_ = false;
  std::function<void(Response)> deliver_;
  std::vector<std::function<void()>> onGone_;
  std::vector<std::function<void(const Response&)>> observers_;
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
