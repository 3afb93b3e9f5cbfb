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
#include "common/http_message.h"
#include "common/router.h"

namespace velmaro::common {

struct ServerLimits {
  std::size_t maxHeaderBytes = 16 * 1024;
  std::size_t maxBodyBytes = 4 * 1024 * 1024;
  // Open connections per server. At the cap a new connection takes the place
  // of the oldest one that is idle or still sending its headers; only when
  // every connection is busy with a request is the newcomer answered 503 with
  // Retry-After. Three services at 256 stay well inside 1,024 open files.
  int maxConnections = 256;
  // Time allowed for a request's headers: from accept for the first request
  // of a connection, from its first byte for later ones.
  std::chrono::milliseconds headerTimeout{10'000};
  // Time allowed for a request's body once its headers are in, and for
  // writing a reply.
  std::chrono::milliseconds readTimeout{30'000};
  // Time a keep-alive connection may sit idle between requests.
  std::chrono::milliseconds idleTimeout{60'000};
  // Threads that read and write sockets (asynchronous, never blocked by a
  // handler), each with an io_context of its own.
  int ioThreads = 2;
  // Threads that run handlers, started as needed. Handlers block on outbound
  // calls for up to 30 s, so there are many; requests beyond wait in a queue
  // (at most one per connection).
  int handlerThreads = 64;
  // TLS handshakes started per second by the whole server (spread over its
  // I/O threads; 0: no pace). A handshake costs an I/O thread far more than
  // a plain request, so past this pace new TLS connections wait their turn
  // and plain requests keep being served. The connections waiting are
  // counted like those waiting for headers (see maxConnections).
  int tlsHandshakesPerSecond = 256;
};

// PEM files of a TLS server (simulators only; the services speak plain HTTP).
struct TLSFiles {
  std::string certFile;
  std::string keyFile;
};

// For a handler that runs where its request was read (Runs::Inline): puts
// `work` off until the handlers this I/O thread already has in hand have run,
// and writes the reply of every handler that returned before then only after
// `work`. Such handlers can gather what each of them writes for its request
// into one write per turn, while every reply still leaves after its own
// handler's write. Off an I/O thread (the pool, a test calling a handler)
// `work` runs at once.
void RunBeforeReplies(std::function<void()> work);
// Whether RunBeforeReplies would put work off here.
bool DefersBeforeReplies();

// HTTP/1.1 server on Asio with Boost.Beast's request parser: asynchronous reads and writes on a few I/O
// threads, handlers that call a peer on a bounded pool and the others where
// the request was read (RunInlineWhen), a deadline per phase (headers, body,
// idle, write), SO_REUSEADDR only (a second process on the same address fails
// to bind), TCP_NODELAY, close-on-exec sockets, header and body limits
// enforced by the parser (431, 413). An exception escaping a handler becomes a
// 500 reply. Connections that hold a place without sending a request cannot
// lock normal clients out (see ServerLimits::maxConnections).
//
// Given a Router, the server follows its table: where each route runs
// (Runs::Inline, Runs::OnPool, or Runs::Deferred: a handler that answers
// later from any thread, holding no thread while it waits, while the server
// keeps a read armed to tell it when the client goes), and the head rules,
// run as soon as a request's headers are in, before its body is read
// (Router::CheckHead, Router::LimitBody).
class HttpServer {
 public:
  explicit HttpServer(Handler handler, ServerLimits limits = {}, std::optional<TLSFiles> tls = std::nullopt);
  explicit HttpServer(std::shared_ptr<const Router> router, ServerLimits limits = {},
                      std::optional<TLSFiles> tls = std::nullopt);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Requests for which `runsInline` holds are answered on the I/O thread
  // that read them, without a hop to the handler pool: for handlers that
  // never wait on a peer or a lock held across one. Set before Serve. For a
  // server made with a handler; one made with a router follows its routes.
  void RunInlineWhen(std::function<bool(const Request&)> runsInline);

  // Binds "host:port" ("[::1]:port" for IPv6; port 0 picks a free port).
  [[nodiscard]] Result<void> Listen(std::string_view hostPort);
  // The bound port, after Listen.
  uint16_t Port() const;
  // Serves until Stop() (returns success) or the listener fails (returns the error).
  [[nodiscard]] Result<void> Serve();
  // Stops accepting, closes open connections and waits for running handlers
  // (a handler may stop its own server without waiting for itself). Pending
  // deferred replies are told their client has gone.
  void Stop();
  // The orderly stop: stops accepting and closes idle connections at once;
  // a request already read is answered (with "Connection: close") if its
  // handler ends within `grace`, then Stop. Deferred replies still pending
  // are told at once (Replier::Gone), so their holders answer now. Returns
  // how many requests were still unanswered when the grace ran out.
  std::size_t Shutdown(std::chrono::milliseconds grace);
  // For TLS servers: swaps the certificate and key used for new connections.
  [[nodiscard]] Result<void> ReloadTLS(const TLSFiles& files);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmaro::common
