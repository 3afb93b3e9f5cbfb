#include "common/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "common/http_client.h"
#include "common/log.h"
#include "common/text.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>

namespace velmaro::common {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// Strict decoding for request paths: a malformed escape makes the request bad
// instead of being passed on half-decoded.
std::optional<std::string> DecodePath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = HexDigitValue(text[i + 1]);
    int lo = HexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Splits "host:port", "[v6]:port" or ":port".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostPort) {
  std::string_view host;
  std::string_view port;
  if (!hostPort.empty() && hostPort.front() == '[') {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos || close + 1 >= hostPort.size() || hostPort[close + 1] != ':') {
      return Fail("missing port in address");
    }
    host = hostPort.substr(1, close - 1);
    port = hostPort.substr(close + 2);
  } else {
    auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) return Fail("missing port in address");
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return Fail("too many colons in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

void SetCloseOnExec(int fd) {
  // Child processes (tests start the service binary) must not inherit our
  // sockets, or a stopped listener would keep its port open in the child.
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

Response PlainError(int status, std::string_view text) { return Response::Text(status, std::string(text) + "\n"); }

// Status for a request the parser rejected; 0 when the peer just went away
// or the transport failed (nothing sensible can be answered then).
int StatusForReadError(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  return 0;
}

std::string_view ReasonText(int status) {
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 413:
      return "413 Request Entity Too Large";
    case 431:
      return "431 Request Header Fields Too Large";
    default:
      return "Error";
  }
}

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

constexpr int64_t kNoDeadline = INT64_MAX;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

bool IsBodylessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

// ---------------------------------------------------------------------------
// Values

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualFoldASCII(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::Query(std::string_view key) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (PercentDecode(rawKey, true) == key) return PercentDecode(rawValue, true);
  }
  return std::nullopt;
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [key, existing] : headers) {
    if (EqualFoldASCII(key, name)) {
      existing = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

Response Response::Text(int status, std::string body, std::string_view contentType) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.SetHeader("Content-Type", contentType);
  return r;
}

Response Response::JSON(int status, const Json& value) { return Text(status, JSONReply(value), "application/json"); }

Response Response::JSON(int status, const OrderedJson& value) {
  return Text(status, JSONReply(value), "application/json");
}

Response Response::NotFound() { return Text(404, "404 page not found\n"); }

Handler ByMethod(std::vector<std::pair<std::string, Handler>> table, Handler notAllowed) {
  return [table = std::move(table), notAllowed = std::move(notAllowed)](const Request& request) -> Response {
    const Handler* get = nullptr;
    for (const auto& [method, handler] : table) {
      if (method == request.method) return handler(request);
      if (method == "GET") get = &handler;
    }
    // HEAD is GET without the body; the server drops the body when writing.
    if (request.method == "HEAD" && get != nullptr) return (*get)(request);
    if (notAllowed) return notAllowed(request);
    return Response::Text(405, "Method Not Allowed\n");
  };
}

Router& Router::Exact(std::string path, Handler handler) {
  exact_.emplace_back(std::move(path), std::move(handler));
  return *this;
}

Router& Router::Subtree(std::string prefix, Handler handler) {
  subtree_.emplace_back(std::move(prefix), std::move(handler));
  return *this;
}

Router& Router::CatchAll(Handler handler) {
  catchAll_ = std::move(handler);
  return *this;
}

Response Router::Dispatch(const Request& request) const {
  for (const auto& [path, handler] : exact_) {
    if (path == request.path) return handler(request);
  }
  const Handler* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& [prefix, handler] : subtree_) {
    if (request.path.starts_with(prefix) && (best == nullptr || prefix.size() > bestLength)) {
      best = &handler;
      bestLength = prefix.size();
    }
  }
  if (best != nullptr) return (*best)(request);
  if (catchAll_) return catchAll_(request);
  return Response::NotFound();
}

// ---------------------------------------------------------------------------
// Server

struct HttpServer::Impl {
  struct Connection {
    int fd = -1;  // -1 once the thread closed its socket; guarded by `mu`
    // Steady-clock nanoseconds after which the watchdog shuts the socket down.
    std::atomic<int64_t> deadline{kNoDeadline};
    std::thread thread;
    bool finished = false;
  };

  Handler handler;
  ServerLimits limits;
  std::optional<TLSFiles> tlsFiles;

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::atomic<uint16_t> port{0};
  std::string address;  // as given to Listen, for error texts

  std::mutex mu;
  std::condition_variable cv;  // watchdog stop, Serve's end
  std::shared_ptr<ssl::context> sslContext;
  std::map<uint64_t, Connection> connections;
  uint64_t nextID = 0;
  bool stopping = false;
  bool serving = false;
  bool watchdogStop = false;

  Result<std::shared_ptr<ssl::context>> loadTLS(const TLSFiles& files) {
    try {
      auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
      ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
      ctx->use_certificate_chain_file(files.certFile);
      ctx->use_private_key_file(files.keyFile, ssl::context::pem);
      return ctx;
    } catch (const boost::system::system_error& e) {
      return Fail("load TLS certificate " + files.certFile + ": " + e.code().message());
    }
  }

  // Arms the watchdog: when `timeout` passes before the next call, the
  // connection's socket is shut down, which ends any blocking read or write.
  static void setDeadline(Connection& c, std::optional<std::chrono::milliseconds> timeout) {
    c.deadline.store(timeout ? NowNanos() + std::chrono::nanoseconds(*timeout).count() : kNoDeadline,
                     std::memory_order_relaxed);
  }

  // Deadlines are checked on a tick of a tenth of the shortest time-out, so
  // arming one costs a store and never a wake-up.
  std::chrono::milliseconds watchdogTick() const {
    auto shortest = std::min(limits.readTimeout, limits.idleTimeout);
    return std::clamp(shortest / 10, std::chrono::milliseconds(5), std::chrono::milliseconds(500));
  }

  void watchdog() {
    const auto tick = watchdogTick();
    std::unique_lock lock(mu);
    while (!watchdogStop) {
      cv.wait_for(lock, tick);
      const int64_t now = NowNanos();
      for (auto& [id, c] : connections) {
        if (c.fd >= 0 && c.deadline.load(std::memory_order_relaxed) <= now) {
          ::shutdown(c.fd, SHUT_RDWR);
          c.deadline.store(kNoDeadline, std::memory_order_relaxed);
        }
      }
    }
  }

  Response callHandler(const Request& request) {
    try {
      return handler(request);
    } catch (const std::exception& e) {
      Logf("http: handler for {} {} failed: {}", request.method, request.path, e.what());
    } catch (...) {
      Logf("http: handler for {} {} failed", request.method, request.path);
    }
    return Response::Text(500, "Internal Server Error\n");
  }

  static Request toRequest(http::request<http::string_body>& req, std::string_view decodedPath) {
    Request r;
    r.method = std::string(SV(req.method_string()));
    r.target = std::string(SV(req.target()));
    auto q = r.target.find('?');
    r.path = std::string(decodedPath);
    if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
    for (const auto& field : req) {
      r.headers.emplace_back(std::string(SV(field.name_string())), std::string(SV(field.value())));
    }
    r.body = std::move(req.body());
    return r;
  }

  template <class Stream>
  bool writeResponse(Stream& stream, const Response& reply, unsigned version, bool keepAlive, bool headOnly) {
    http::response<http::string_body> res;
    int status = reply.status >= 100 && reply.status <= 999 ? reply.status : 500;
    res.result(static_cast<unsigned>(status));
    if (http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown) res.reason("Status");
    res.version(version);
    for (const auto& [name, value] : reply.headers) {
      if (EqualFoldASCII(name, "Content-Length") || EqualFoldASCII(name, "Transfer-Encoding") ||
          EqualFoldASCII(name, "Connection")) {
        continue;
      }
      res.insert(name, value);
    }
    if (!IsBodylessStatus(status)) res.body() = reply.body;
    res.keep_alive(keepAlive);
    res.prepare_payload();
    boost::system::error_code ec;
    if (headOnly) {
      http::response_serializer<http::string_body> sr{res};
      http::write_header(stream, sr, ec);
    } else {
      http::write(stream, res, ec);
    }
    return !ec;
  }

  // Closes in an orderly way after an answer sent on a request we did not read
  // whole: stop sending, then drain what the peer is still sending for a
  // moment, so the kernel does not reset the connection and drop our answer.
  template <class Stream>
  void lingeringClose(Stream& stream, Connection& conn) {
    auto& sock = beast::get_lowest_layer(stream);
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    setDeadline(conn, std::chrono::milliseconds(1000));
    std::array<char, 16 * 1024> scratch{};
    std::size_t drained = 0;
    while (!ec && drained < 1024 * 1024) drained += sock.read_some(asio::buffer(scratch), ec);
  }

  template <class Stream>
  void session(Stream& stream, Connection& conn) {
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      if (buffer.size() == 0) {
        setDeadline(conn, limits.idleTimeout);
        std::size_t n = stream.read_some(buffer.prepare(8 * 1024), ec);
        if (ec) return;
        buffer.commit(n);
      }
      setDeadline(conn, limits.readTimeout);

      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.maxHeaderBytes, UINT32_MAX)));
      parser.body_limit(limits.maxBodyBytes);
      http::read_header(stream, buffer, parser, ec);
      if (!ec && !parser.is_done()) {
        auto expect = parser.get()[http::field::expect];
        if (EqualFoldASCII(SV(expect), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          asio::write(stream, asio::buffer(kContinue.data(), kContinue.size()), ec);
        }
        if (!ec) http::read(stream, buffer, parser, ec);
      }
      if (ec) {
        if (int status = StatusForReadError(ec); status != 0) {
          writeResponse(stream, PlainError(status, ReasonText(status)), 11, false, false);
          lingeringClose(stream, conn);
        }
        return;
      }

      auto& req = parser.get();
      auto target = SV(req.target());
      auto decoded = DecodePath(target.substr(0, target.find('?')));
      if (!decoded) {
        writeResponse(stream, PlainError(400, ReasonText(400)), req.version(), false, false);
        lingeringClose(stream, conn);
        return;
      }
      bool headOnly = req.method() == http::verb::head;
      bool keepAlive = req.keep_alive();
      unsigned version = req.version();
      Request request = toRequest(req, *decoded);

      setDeadline(conn, std::nullopt);  // the handler's own run time is not limited
      Response reply = callHandler(request);

      {
        std::lock_guard lock(mu);
        if (stopping) keepAlive = false;
      }
      if (auto header = FindHeader(reply.headers, "Connection"); header && EqualFoldASCII(*header, "close"))
        keepAlive = false;
      setDeadline(conn, limits.readTimeout);
      if (!writeResponse(stream, reply, version, keepAlive, headOnly)) return;
      if (!keepAlive) {
        lingeringClose(stream, conn);
        return;
      }
    }
  }

  void runConnection(Connection& conn, tcp::socket socket, std::shared_ptr<ssl::context> ctx) {
    if (ctx) {
      ssl::stream<tcp::socket> stream(std::move(socket), *ctx);
      setDeadline(conn, limits.readTimeout);
      boost::system::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) session(stream, conn);
      closeConnection(conn, stream.next_layer());
    } else {
      session(socket, conn);
      closeConnection(conn, socket);
    }
  }

  void closeConnection(Connection& conn, tcp::socket& socket) {
    {
      // Unregister before closing so that nobody shuts down a reused fd.
      std::lock_guard lock(mu);
      conn.fd = -1;
      conn.finished = true;
    }
    boost::system::error_code ec;
    socket.close(ec);
  }

  // Joins the threads of connections that have ended.
  void reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      for (auto it = connections.begin(); it != connections.end();) {
        if (it->second.finished) {
          done.push_back(std::move(it->second.thread));
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& t : done) t.join();
  }

  void accepted(tcp::socket socket) {
    boost::system::error_code ec;
    SetCloseOnExec(socket.native_handle());
    socket.set_option(tcp::no_delay(true), ec);
    std::lock_guard lock(mu);
    if (stopping) return;
    std::size_t active = 0;
    for (const auto& [id, c] : connections) active += c.finished ? 0 : 1;
    if (limits.maxConnections > 0 && active >= static_cast<std::size_t>(limits.maxConnections)) {
      return;  // over the cap: the socket closes at once
    }
    uint64_t id = nextID++;
    auto& c = connections[id];  // map nodes stay put until reaped
    c.fd = socket.native_handle();
    try {
      c.thread = std::thread([this, &c, s = std::move(socket), ctx = sslContext]() mutable {
        runConnection(c, std::move(s), std::move(ctx));
      });
    } catch (const std::system_error& e) {
      Logf("http: cannot start connection thread: {}", e.what());
      connections.erase(id);
    }
  }
};

HttpServer::HttpServer(Handler handler, ServerLimits limits, std::optional<TLSFiles> tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->limits = limits;
  impl_->tlsFiles = std::move(tls);
}

HttpServer::~HttpServer() { Stop(); }

Result<void> HttpServer::Listen(std::string_view hostPort) {
  auto& d = *impl_;
  d.address = std::string(hostPort);
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    d.acceptor.close(ignored);
    return Fail(fmt::format("listen tcp {}: {}: {}", hostPort, op, ec.message()));
  };
  if (d.tlsFiles && !d.sslContext) {
    auto ctx = d.loadTLS(*d.tlsFiles);
    if (!ctx) return std::unexpected(ctx.error());
    std::lock_guard lock(d.mu);
    d.sslContext = *ctx;
  }
  auto parts = SplitHostPort(hostPort);
  if (!parts) return Fail(fmt::format("listen tcp {}: {}", hostPort, parts.error().message));
  auto& [host, portText] = *parts;

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), 0);
  } else if (auto addr = asio::ip::make_address(host, ec); !ec) {
    endpoint = tcp::endpoint(addr, 0);
  } else {
    tcp::resolver resolver(d.ioc);
    auto results = resolver.resolve(host, portText, ec);
    if (ec || results.empty()) return fail("lookup " + host, ec);
    endpoint = results.begin()->endpoint();
  }
  unsigned long portNumber = 0;
  try {
    std::size_t used = 0;
    portNumber = std::stoul(portText, &used);
    if (used != portText.size() || portNumber > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Fail(fmt::format("listen tcp {}: invalid port \"{}\"", hostPort, portText));
  }
  endpoint.port(static_cast<uint16_t>(portNumber));

  d.acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket", ec);
  SetCloseOnExec(d.acceptor.native_handle());
  // SO_REUSEADDR only: restarts can bind past TIME_WAIT, but a second live
  // process on the same address fails instead of silently sharing the port.
  d.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  d.acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  d.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  d.port = d.acceptor.local_endpoint().port();
  return {};
}

uint16_t HttpServer::Port() const { return impl_->port; }

Result<void> HttpServer::Serve() {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.mu);
    if (d.stopping) return {};
    if (!d.acceptor.is_open()) return Fail("serve: not listening");
    d.serving = true;
    d.watchdogStop = false;
  }
  std::thread watchdog([&d] { d.watchdog(); });

  Result<void> result;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(d.ioc);
    d.acceptor.accept(socket, ec);
    d.reap();
    {
      std::lock_guard lock(d.mu);
      if (d.stopping) break;
    }
    if (!ec) {
      d.accepted(std::move(socket));
      continue;
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::would_block ||
        ec == asio::error::try_again) {
      continue;
    }
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec.value() == ENFILE) {
      // Out of descriptors or memory: wait a little as open connections end.
      Logf("http: accept error on {}: {}; retrying", d.address, ec.message());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    result = Fail(fmt::format("accept tcp {}: {}", d.address, ec.message()));
    break;
  }

  std::vector<std::thread> threads;
  {
    std::lock_guard lock(d.mu);
    boost::system::error_code ignored;
    d.acceptor.close(ignored);
    for (auto& [id, c] : d.connections) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      threads.push_back(std::move(c.thread));
    }
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  {
    std::lock_guard lock(d.mu);
    d.connections.clear();
    d.watchdogStop = true;
    d.cv.notify_all();
  }
  watchdog.join();
  {
    std::lock_guard lock(d.mu);
    d.serving = false;
    d.cv.notify_all();
  }
  return result;
}

void HttpServer::Stop() {
  auto& d = *impl_;
  std::unique_lock lock(d.mu);
  d.stopping = true;
  if (d.acceptor.is_open()) {
    // Wakes the accept() blocked in Serve; close() alone would not.
    ::shutdown(d.acceptor.native_handle(), SHUT_RDWR);
  }
  for (auto& [id, c] : d.connections) {
    if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  // A handler that stops its own server must not wait for itself.
  for (auto& [id, c] : d.connections) {
    if (c.thread.joinable() && c.thread.get_id() == std::this_thread::get_id()) c.thread.detach();
  }
  d.cv.wait(lock, [&] { return !d.serving; });
  if (d.acceptor.is_open()) {
    boost::system::error_code ignored;
    d.acceptor.close(ignored);
  }
}

Result<void> HttpServer::ReloadTLS(const TLSFiles& files) {
  auto& d = *impl_;
  auto ctx = d.loadTLS(files);
  if (!ctx) return std::unexpected(ctx.error());
  std::lock_guard lock(d.mu);
  d.tlsFiles = files;
  d.sslContext = *ctx;
  return {};
}

void ListenAndServe(std::string_view hostPort, Handler handler) {
  HttpServer server(std::move(handler));
  if (auto listening = server.Listen(hostPort); !listening) Fatal(listening.error().message);
  if (auto served = server.Serve(); !served) Fatal(served.error().message);
}

}  // namespace velmaro::common
