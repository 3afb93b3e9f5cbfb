#include "common/http_server.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "common/host_port.h"
#include "common/log.h"
#include "common/text.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace velmaro::common {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

void SetCloseOnExec(tcp::socket::native_handle_type fd) {
  // Child processes (tests start the service binary) must not inherit our
  // sockets, or a stopped listener would keep its port open in the child.
  // (Asio makes Windows sockets non-inheritable itself.)
#ifdef _WIN32
  (void)fd;
#else
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
#endif
}

Response PlainError(int status, std::string_view text) { return Response::Text(status, std::string(text) + "\n"); }

// Status for a request the parser rejected; 0 when the peer just went away,
// the deadline passed or the transport failed (nothing sensible can be
// answered then).
int StatusForReadError(const ErrorCode& ec) {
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

// Sent, best effort, to a client that cannot be taken at all.
constexpr std::string_view kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
    "Content-Length: 20\r\nConnection: close\r\n\r\nService Unavailable\n";

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

bool IsBodylessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Runs handlers on up to `max` threads, started when every running one is
// busy; jobs beyond wait in order.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max) : max_(std::max<std::size_t>(1, max)) {}
  ~WorkerPool() { Join(); }

  void Submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && threads_.size() < max_) {
      try {
        threads_.emplace_back([this] { run(); });
        ids_.push_back(threads_.back().get_id());
        return;
      } catch (const std::system_error& e) {
        // The running threads take the job in turn.
        Logf("http: cannot start handler thread: {}", e.what());
      }
    }
    cv_.notify_one();
  }

  bool IsWorker(std::thread::id id) {
    std::lock_guard lock(mu_);
    return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
  }

  // Runs what is queued, then ends the threads.
  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      threads.swap(threads_);
      ids_.clear();
    }
    for (auto& t : threads) t.join();
    std::lock_guard lock(mu_);
    stopping_ = false;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        continue;
      }
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock);
      --idle_;
    }
  }

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ids_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct HttpServer::Impl {
  // What a connection is doing; only connections waiting for a request's
  // headers may be evicted to make room.
  enum class Phase { Waiting, Busy, Closed };

  // The registry's view of one connection.
  struct Slot {
    Phase phase = Phase::Waiting;
    SteadyClock::time_point since;  // when the current wait for headers began
    std::function<void()> close;    // posts a close to the connection's strand
  };
  using SlotList = std::list<Slot>;

  template <class Stream>
  class Session;

  Handler handler;
  ServerLimits limits;
  std::optional<TLSFiles> tlsFiles;

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptRetry{ioc};
  std::atomic<uint16_t> port{0};
  std::string address;  // as given to Listen, for error texts
  WorkerPool workers;
  // A descriptor held in reserve: when the process runs out, it is given up
  // for a moment to accept a client and tell it 503 instead of leaving it in
  // the backlog.
  int reserveFd = -1;

  std::mutex mu;
  std::condition_variable cv;  // Serve's end
  std::shared_ptr<ssl::context> sslContext;
  SlotList slots;
  bool stopping = false;
  bool serving = false;
  Result<void> acceptResult;

  explicit Impl(ServerLimits l) : limits(l), workers(static_cast<std::size_t>(std::max(1, l.handlerThreads))) {}

  ~Impl() {
#ifndef _WIN32
    if (reserveFd >= 0) ::close(reserveFd);
#endif
  }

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

  static Request toRequest(http::request<http::string_body>& req, std::string decodedPath) {
    Request r;
    r.method = std::string(SV(req.method_string()));
    r.target = std::string(SV(req.target()));
    auto q = r.target.find('?');
    r.path = std::move(decodedPath);
    if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
    for (const auto& field : req) {
      r.headers.emplace_back(std::string(SV(field.name_string())), std::string(SV(field.value())));
    }
    r.body = std::move(req.body());
    return r;
  }

  static http::response<http::string_body> toResponse(const Response& reply, unsigned version, bool keepAlive) {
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
    return res;
  }

  // Registers a new connection. At the cap the oldest connection that waits
  // for headers gives up its place; false when every place is busy.
  bool admit(SlotList::iterator& out, std::function<void()> close) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    if (limits.maxConnections > 0 && openSlots() >= static_cast<std::size_t>(limits.maxConnections)) {
      auto victim = slots.end();
      for (auto it = slots.begin(); it != slots.end(); ++it) {
        if (it->phase == Phase::Waiting && (victim == slots.end() || it->since < victim->since)) victim = it;
      }
      if (victim == slots.end()) return false;
      // The victim's own cleanup erases its slot; until then it is not counted.
      victim->phase = Phase::Closed;
      victim->close();
      ++evicted;
    }
    slots.push_back(Slot{Phase::Waiting, SteadyClock::now(), std::move(close)});
    out = std::prev(slots.end());
    return true;
  }

  std::size_t evicted = 0;  // slots marked Closed but not yet erased, guarded by `mu`

  std::size_t openSlots() const { return slots.size() - evicted; }

  void setPhase(SlotList::iterator slot, Phase phase) {
    std::lock_guard lock(mu);
    if (slot->phase == Phase::Closed) return;
    slot->phase = phase;
    if (phase == Phase::Waiting) slot->since = SteadyClock::now();
  }

  void release(SlotList::iterator slot) {
    std::lock_guard lock(mu);
    if (slot->phase == Phase::Closed) --evicted;
    slots.erase(slot);
    if (stopping) cv.notify_all();
  }

  std::size_t busyLocked() const {
    return static_cast<std::size_t>(
        std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.phase == Phase::Busy; }));
  }

  // Tells a client that cannot be taken 503 without waiting for it: the reply
  // fits in the socket buffer. What the client sent already is read away, so
  // closing does not reset the connection before the reply is read.
  static void refuse(tcp::socket::native_handle_type fd) {
#ifdef _WIN32
    // Windows has no per-call non-blocking flag: the socket is made so.
    u_long nonBlocking = 1;
    ::ioctlsocket(fd, FIONBIO, &nonBlocking);
    (void)::send(fd, kUnavailable.data(), static_cast<int>(kUnavailable.size()), 0);
    ::shutdown(fd, SD_SEND);
    std::array<char, 4096> scratch{};
    for (int i = 0; i < 16 && ::recv(fd, scratch.data(), static_cast<int>(scratch.size()), 0) > 0; ++i) {
    }
#else
    (void)::send(fd, kUnavailable.data(), kUnavailable.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    std::array<char, 4096> scratch{};
    for (int i = 0; i < 16 && ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0; ++i) {
    }
#endif
  }

  void startSession(tcp::socket socket);

  void acceptNext() {
    acceptor.async_accept(asio::make_strand(ioc), [this](ErrorCode ec, tcp::socket socket) {
      if (!ec) {
        startSession(std::move(socket));
        acceptNext();
        return;
      }
      {
        std::lock_guard lock(mu);
        if (stopping) return;
      }
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::would_block ||
          ec == asio::error::try_again) {
        acceptNext();
        return;
      }
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        refuseOneWithReserve();
        acceptRetry.expires_after(std::chrono::milliseconds(50));
        acceptRetry.async_wait([this](ErrorCode) { acceptNext(); });
        return;
      }
      std::lock_guard lock(mu);
      acceptResult = Fail(fmt::format("accept tcp {}: {}", address, ec.message()));
      stopping = true;
      closeAllLocked();
    });
  }

  // Out of descriptors: frees the reserve to take one waiting client and
  // answer it 503, so it is not left hanging in the backlog.
  void refuseOneWithReserve() {
#ifndef _WIN32
    if (reserveFd < 0) return;
    ::close(reserveFd);
    reserveFd = -1;
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      refuse(fd);
      ::close(fd);
    }
    reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
  }

  void closeAllLocked() {
    if (acceptor.is_open()) {
      asio::post(ioc, [this] {
        boost::system::error_code e;
        acceptor.close(e);
        acceptRetry.cancel();
      });
    }
    for (auto& slot : slots) {
      if (slot.phase != Phase::Closed) slot.close();
    }
  }
};

// One connection: reads requests with a deadline per phase, hands each to the
// handler pool, writes the reply. Every step runs on the connection's strand.
template <class Stream>
class HttpServer::Impl::Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  explicit Session(Impl& server, Args&&... args)
      : server_(server), stream_(std::forward<Args>(args)...), accepted_(SteadyClock::now()) {}

  // Registers the connection and starts reading; answers 503 when there is
  // no place for it.
  void Start() {
    std::weak_ptr<Session> weak = this->shared_from_this();
    auto executor = lowest().get_executor();
    auto close = [weak, executor] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->closeSocket();
      });
    };
    if (!server_.admit(slot_, std::move(close))) {
      refuse(lowest().socket().native_handle());
      closeSocket();
      return;
    }
    registered_ = true;
    if constexpr (kTLS) {
      lowest().expires_at(accepted_ + server_.limits.headerTimeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](ErrorCode ec) {
        if (ec) return self->finish();
        self->awaitRequest(true);
      });
    } else {
      awaitRequest(true);
    }
  }

  ~Session() {
    if (registered_) server_.release(slot_);
  }

 private:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void closeSocket() {
    ErrorCode ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }

  void finish() { closeSocket(); }

  bool stopping() {
    std::lock_guard lock(server_.mu);
    return server_.stopping;
  }

  // Waits for the next request: a first request's headers must be in within
  // the header deadline from accept; a later one may be preceded by idle time.
  void awaitRequest(bool first) {
    server_.setPhase(slot_, Phase::Waiting);
    if (first) headerDeadline_ = accepted_ + server_.limits.headerTimeout;
    if (buffer_.size() == 0) {
      lowest().expires_at(first ? headerDeadline_ : SteadyClock::now() + server_.limits.idleTimeout);
      stream_.async_read_some(buffer_.prepare(8 * 1024),
                              [self = this->shared_from_this(), first](ErrorCode ec, std::size_t n) {
                                if (ec) return self->finish();
                                self->buffer_.commit(n);
                                self->readHeader(first);
                              });
      return;
    }
    readHeader(first);
  }

  void readHeader(bool first) {
    if (!first) headerDeadline_ = SteadyClock::now() + server_.limits.headerTimeout;
    lowest().expires_at(headerDeadline_);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(server_.limits.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(server_.limits.maxBodyBytes);
    http::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](ErrorCode ec, std::size_t) {
      if (ec) return self->readFailed(ec);
      self->server_.setPhase(self->slot_, Phase::Busy);
      self->readBody();
    });
  }

  void readBody() {
    lowest().expires_after(server_.limits.readTimeout);
    if (parser_->is_done()) return dispatch();
    auto expect = parser_->get()[http::field::expect];
    if (EqualFoldASCII(SV(expect), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this()](ErrorCode ec, std::size_t) {
                          if (ec) return self->finish();
                          self->readRest();
                        });
      return;
    }
    readRest();
  }

  void readRest() {
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](ErrorCode ec, std::size_t) {
      if (ec) return self->readFailed(ec);
      self->dispatch();
    });
  }

  void readFailed(const ErrorCode& ec) {
    if (int status = StatusForReadError(ec); status != 0) return answerAndClose(status, 11);
    finish();
  }

  void answerAndClose(int status, unsigned version) {
    server_.setPhase(slot_, Phase::Busy);
    write(PlainError(status, ReasonText(status)), version, false, false);
  }

  void dispatch() {
    auto& req = parser_->get();
    auto target = SV(req.target());
    auto decoded = DecodePath(target.substr(0, target.find('?')));
    if (!decoded) return answerAndClose(400, req.version());
    headOnly_ = req.method() == http::verb::head;
    keepAlive_ = req.keep_alive();
    version_ = req.version();
    auto request = std::make_shared<Request>(toRequest(req, std::move(*decoded)));
    parser_.reset();
    // The handler's own run time is not limited; the socket waits without a
    // deadline meanwhile.
    lowest().expires_never();
    server_.workers.Submit([self = this->shared_from_this(), request] {
      auto reply = std::make_shared<Response>(self->server_.callHandler(*request));
      asio::post(self->lowest().get_executor(), [self, reply] { self->replied(*reply); });
    });
  }

  void replied(const Response& reply) {
    bool keepAlive = keepAlive_ && !stopping();
    if (auto header = FindHeader(reply.headers, "Connection"); header && EqualFoldASCII(*header, "close")) {
      keepAlive = false;
    }
    write(reply, version_, keepAlive, headOnly_);
  }

  void write(const Response& reply, unsigned version, bool keepAlive, bool headOnly) {
    response_.emplace(toResponse(reply, version, keepAlive));
    lowest().expires_after(server_.limits.readTimeout);
    auto done = [self = this->shared_from_this(), keepAlive](ErrorCode ec, std::size_t) {
      self->serializer_.reset();
      self->response_.reset();
      if (ec) return self->finish();
      if (!keepAlive) return self->lingeringClose();
      self->awaitRequest(false);
    };
    serializer_.emplace(*response_);
    if (headOnly) {
      http::async_write_header(stream_, *serializer_, std::move(done));
    } else {
      http::async_write(stream_, *serializer_, std::move(done));
    }
  }

  // Closes in an orderly way after an answer that ends the connection: stop
  // sending, then drain what the peer is still sending for a moment, so the
  // kernel does not reset the connection and drop our answer.
  void lingeringClose() {
    ErrorCode ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    lowest().expires_after(std::chrono::milliseconds(1000));
    drain();
  }

  void drain() {
    lowest().async_read_some(asio::buffer(scratch_), [self = this->shared_from_this()](ErrorCode ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= 1024 * 1024) return self->finish();
      self->drain();
    });
  }

  Impl& server_;
  Stream stream_;
  SteadyClock::time_point accepted_;
  SteadyClock::time_point headerDeadline_;
  SlotList::iterator slot_;
  bool registered_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  bool headOnly_ = false;
  bool keepAlive_ = false;
  unsigned version_ = 11;
  std::array<char, 16 * 1024> scratch_{};
  std::size_t drained_ = 0;
};

void HttpServer::Impl::startSession(tcp::socket socket) {
  ErrorCode ec;
  SetCloseOnExec(socket.native_handle());
  socket.set_option(tcp::no_delay(true), ec);
  std::shared_ptr<ssl::context> ctx;
  {
    std::lock_guard lock(mu);
    ctx = sslContext;
  }
  if (ctx) {
    auto session = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
        *this, beast::tcp_stream(std::move(socket)), *ctx);
    session->Start();
  } else {
    auto session = std::make_shared<Session<beast::tcp_stream>>(*this, std::move(socket));
    session->Start();
  }
}

HttpServer::HttpServer(Handler handler, ServerLimits limits, std::optional<TLSFiles> tls)
    : impl_(std::make_unique<Impl>(limits)) {
  impl_->handler = std::move(handler);
  impl_->tlsFiles = std::move(tls);
}

HttpServer::~HttpServer() { Stop(); }

Result<void> HttpServer::Listen(std::string_view hostPort) {
  auto& d = *impl_;
  d.address = std::string(hostPort);
  auto fail = [&](std::string_view op, const ErrorCode& ec) {
    ErrorCode ignored;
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
  const std::string& host = parts->host;
  const std::string& portText = parts->port;

  ErrorCode ec;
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
  auto portNumber = ParsePort(portText);
  if (!portNumber) return Fail(fmt::format("listen tcp {}: invalid port \"{}\"", hostPort, portText));
  endpoint.port(*portNumber);

  d.acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket", ec);
  SetCloseOnExec(d.acceptor.native_handle());
#ifdef _WIN32
  // Windows' SO_REUSEADDR would let a second socket take over a bound port;
  // exclusive use makes a second process fail to bind, as below elsewhere.
  BOOL exclusive = TRUE;
  if (::setsockopt(d.acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
    return fail("setsockopt", ErrorCode(::WSAGetLastError(), asio::error::get_system_category()));
  }
#else
  // SO_REUSEADDR only: restarts can bind past TIME_WAIT, but a second live
  // process on the same address fails instead of silently sharing the port.
  d.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
#endif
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
    d.acceptResult = {};
  }
#ifndef _WIN32
  if (d.reserveFd < 0) d.reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
  d.acceptNext();

  // The I/O threads run until every connection has ended after a stop.
  auto runIO = [&d] {
    for (;;) {
      try {
        d.ioc.run();
        return;
      } catch (const std::exception& e) {
        Logf("http: I/O error on {}: {}", d.address, e.what());
      }
    }
  };
  std::vector<std::thread> io;
  for (int i = 1; i < d.limits.ioThreads; ++i) {
    try {
      io.emplace_back(runIO);
    } catch (const std::system_error& e) {
      Logf("http: cannot start I/O thread: {}", e.what());
      break;
    }
  }
  runIO();
  for (auto& t : io) t.join();

  // Handlers still running finish; their replies are dropped with the
  // connections, which the last round of I/O closes.
  d.workers.Join();
  d.ioc.restart();
  d.ioc.run();

  Result<void> result;
  {
    std::lock_guard lock(d.mu);
    result = d.acceptResult;
    ErrorCode ignored;
    d.acceptor.close(ignored);
    d.serving = false;
    d.cv.notify_all();
  }
  return result;
}

void HttpServer::Stop() {
  auto& d = *impl_;
  std::unique_lock lock(d.mu);
  d.stopping = true;
  if (!d.serving) {
    ErrorCode ignored;
    d.acceptor.close(ignored);
    return;
  }
  d.closeAllLocked();
  // A handler that stops its own server must not wait for itself.
  lock.unlock();
  if (d.workers.IsWorker(std::this_thread::get_id())) return;
  lock.lock();
  d.cv.wait(lock, [&] { return !d.serving; });
}

std::size_t HttpServer::Shutdown(std::chrono::milliseconds grace) {
  auto& d = *impl_;
  std::unique_lock lock(d.mu);
  d.stopping = true;
  if (!d.serving) {
    lock.unlock();
    Stop();
    return 0;
  }
  if (d.acceptor.is_open()) {
    asio::post(d.ioc, [&d] {
      boost::system::error_code e;
      d.acceptor.close(e);
      d.acceptRetry.cancel();
    });
  }
  // A connection between requests has nothing to finish; one that is busy
  // ends by itself once its reply is written, as keep-alive is off now.
  for (auto& slot : d.slots) {
    if (slot.phase == Impl::Phase::Waiting) slot.close();
  }
  d.cv.wait_for(lock, grace, [&] { return !d.serving || d.busyLocked() == 0; });
  const std::size_t unanswered = d.serving ? d.busyLocked() : 0;
  lock.unlock();
  Stop();
  return unanswered;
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

}  // namespace velmaro::common
