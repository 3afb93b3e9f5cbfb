#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace velmaro::common {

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

using Handler = std::function<Response(const Request&)>;

// Dispatches on the method; methods not in the table go to `notAllowed`.
Handler ByMethod(std::vector<std::pair<std::string, Handler>> table, Handler notAllowed);

// A service's route table: exact paths first, then the longest subtree prefix
// (a prefix ending in '/' that takes every longer path under it), then the
// catch-all. Matching uses the decoded path.
class Router {
 public:
  Router& Exact(std::string path, Handler handler);
  Router& Subtree(std::string prefix, Handler handler);
  Router& CatchAll(Handler handler);

  Response Dispatch(const Request& request) const;

 private:
  std::vector<std::pair<std::string, Handler>> exact_;
  std::vector<std::pair<std::string, Handler>> subtree_;
  Handler catchAll_;
};

struct ServerLimits {
  std::size_t maxHeaderBytes = 16 * 1024;
  std::size_t maxBodyBytes = 4 * 1024 * 1024;
  int maxConnections = 256;
  // Time allowed to receive one whole request once its first byte arrived.
  std::chrono::milliseconds readTimeout{30'000};
  // Time a keep-alive connection may sit idle between requests.
  std::chrono::milliseconds idleTimeout{60'000};
};

// PEM files of a TLS server (simulators only; the services speak plain HTTP).
struct TLSFiles {
  std::string certFile;
  std::string keyFile;
};

// HTTP/1.1 server on Boost.Beast: one thread per connection, SO_REUSEADDR only
// (a second process on the same address fails to bind), TCP_NODELAY, limits
// enforced by the parser. An exception escaping a handler becomes a 500 reply.
class HttpServer {
 public:
  explicit HttpServer(Handler handler, ServerLimits limits = {}, std::optional<TLSFiles> tls = std::nullopt);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port" ("[::1]:port" for IPv6; port 0 picks a free port).
  Result<void> Listen(std::string_view hostPort);
  // The bound port, after Listen.
  uint16_t Port() const;
  // Serves until Stop() (returns success) or the listener fails (returns the error).
  Result<void> Serve();
  // Stops accepting, closes open connections and waits for their threads.
  void Stop();
  // For TLS servers: swaps the certificate and key used for new connections.
  Result<void> ReloadTLS(const TLSFiles& files);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves `handler` on `hostPort` for the life of the process. A listener that
// cannot bind, or fails later, is fatal: its error text is logged and the
// process ends with status 1. Returns only if the server was stopped.
void ListenAndServe(std::string_view hostPort, Handler handler);

}  // namespace velmaro::common
