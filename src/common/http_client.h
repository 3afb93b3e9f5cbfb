#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/http_message.h"

namespace velmaro::common {

struct ClientOptions {
  // Limit on one whole exchange: connect, TLS handshake, request and reply.
  std::chrono::milliseconds timeout{10'000};
  // PEM file whose authorities are trusted in addition to the system store.
  std::string caFile;
  // When set, an exchange under way ends within about a second of it turning
  // true (a Connect failure), and none starts while it is true: a long poll
  // need not hold up its owner's stop.
  std::shared_ptr<const std::atomic<bool>> cancel{};
};

struct HttpReply {
  long status = 0;
  Headers headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const { return FindHeader(headers, name); }
};

enum class TransportFailure {
  BadRequest,  // the request could not be built (malformed address, ...)
  Connect,     // no reply: refused, unresolvable, TLS failure, ...
  Timeout,     // no reply within the limit
  CutShort,    // the status line arrived but the reply was not read whole
};

struct TransportError {
  TransportFailure kind;
  std::string message;
  long status = 0;  // set for CutShort
  // What the failure stands for: a request that could not be built is
  // Internal, no connection PeerUnreachable, the limit reached TimeOut (a
  // reply cut short by the limit included), a reply cut short otherwise
  // PeerUnreachable.
  ErrorKind errorKind = ErrorKind::Internal;
};

using HttpResult = Expected<HttpReply, TransportError>;

// An exchange's outcome as an Error-valued result, for callers that need no
// more than the kind: the reply when its status is 2xx; a failed exchange as
// an error of its kind with the transport's text; any other status as
// PeerRefused, "HTTP <status>".
[[nodiscard]] Result<HttpReply> SuccessfulReply(HttpResult result);

// libcurl client. Redirects are never followed, proxies never used, TLS always
// verified against the process-wide trust store (system bundle plus caFile:
// the bundle parsed once per process and its certificates shared by the store
// of every caFile; each store built whole on first use, then only read by
// every thread). Connections are reused between exchanges of the
// same client and never shared with other clients. Safe for concurrent use:
// each exchange borrows its own easy handle from the client's pool.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResult Post(const std::string& url, std::string_view contentType, std::string_view body,
                  const Headers& extraHeaders = {});
  HttpResult Get(const std::string& url, const Headers& extraHeaders = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmaro::common
