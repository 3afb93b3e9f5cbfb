#include "common/http_server.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/host_port.h"
#include "common/http_session.h"
#include "common/log.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace velmaro::common {

using namespace http_session;

namespace {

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

// The server whose I/O the calling thread runs, if any.
thread_local const void* tServing = nullptr;

}  // namespace

struct HttpServer::Impl : Core {
  Impl(Handler h, std::shared_ptr<const Router> r, ServerLimits l)
      : Core(std::move(h), std::move(r), l), iocs(makeContexts(l.ioThreads)) {}

  static std::vector<std::unique_ptr<asio::io_context>> makeContexts(int count) {
    std::vector<std::unique_ptr<asio::io_context>> made;
    for (int i = 0; i < std::max(1, count); ++i) made.push_back(std::make_unique<asio::io_context>(1));
    return made;
  }

  static std::vector<Turn> makeTurns(const std::vector<std::unique_ptr<asio::io_context>>& contexts) {
    std::vector<Turn> made;
    for (const auto& context : contexts) made.push_back(Turn{.context = context.get()});
    return made;
  }

  std::optional<TLSFiles> tlsFiles;
  // One io_context per I/O thread, each run by that thread alone; accepted
  // connections are dealt to them in turn.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  // What each I/O thread puts off until before its replies; the last round
  // of I/O after a stop may still run such work.
  std::vector<Turn> turns = makeTurns(iocs);
  // Each context's pace of TLS handshakes, made when the live contexts are known.
  std::vector<std::unique_ptr<HandshakePace>> paces;
  std::size_t nextContext = 0;   // used by the accept loop only
  std::size_t liveContexts = 1;  // the first ones, that have a thread
  // Keep the contexts running while the server serves; released by a stop.
  std::vector<asio::executor_work_guard<Executor>> running;
  // The listener and its retry timer live on the first context: the accept
  // loop and the closes a stop posts never run at the same time.
  tcp::acceptor acceptor{*iocs.front()};
  asio::steady_timer acceptRetry{*iocs.front()};
  std::atomic<uint16_t> port{0};
  std::string address;  // as given to Listen, for error texts
  // A descriptor held in reserve: when the process runs out, it is given up
  // for a moment to accept a client and tell it 503 instead of leaving it in
  // the backlog.
  int reserveFd = -1;

  std::mutex mu;
  std::condition_variable cv;  // Serve's end
  std::shared_ptr<ssl::context> sslContext;
  bool serving = false;
  Result<void> acceptResult;

  ~Impl() {
    {
      // Replies given from now on go nowhere: the contexts are about to end.
      std::unique_lock lock(gate->mu);
      gate->open = false;
    }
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

  void startSession(Socket socket) {
    ErrorCode ec;
    SetCloseOnExec(socket.native_handle());
    socket.set_option(tcp::no_delay(true), ec);
    std::shared_ptr<ssl::context> ctx;
    {
      std::lock_guard lock(mu);
      ctx = sslContext;
    }
    if (ctx) {
      HandshakePace* pace = nullptr;
      for (std::size_t i = 0; i < paces.size(); ++i) {
        if (&socket.get_executor().context() == iocs[i].get()) pace = paces[i].get();
      }
      auto session = std::make_shared<Session<TLSStream>>(*this, std::move(socket), *ctx);
      session->PaceWith(pace);
      session->Start();
    } else {
      std::make_shared<Session<Socket>>(*this, std::move(socket))->Start();
    }
  }

  void acceptNext() {
    auto& context = *iocs[nextContext++ % liveContexts];
    acceptor.async_accept(context.get_executor(), [this](ErrorCode ec, Socket socket) {
      if (!ec) {
        // The session starts on its own context's thread, so nothing it
        // does ever runs beside a close that a stop posts there.
        auto executor = socket.get_executor();
        asio::post(executor, [this, s = std::move(socket)]() mutable { startSession(std::move(s)); });
        acceptNext();
        return;
      }
      if (admission.Stopping()) return;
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
      {
        std::lock_guard lock(mu);
        acceptResult = Fail(fmt::format("accept tcp {}: {}", address, ec.message()));
      }
      admission.BeginStop();
      closeAcceptor();
      admission.CloseAll();
      std::lock_guard lock(mu);
      running.clear();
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
      ConnectionAdmission::Refuse(fd);
      ::close(fd);
    }
    reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
  }

  // Closes the listener on its context, where it is used.
  void closeAcceptor() {
    asio::post(*iocs.front(), [this] {
      ErrorCode ignored;
      acceptor.close(ignored);
      acceptRetry.cancel();
    });
  }
};

HttpServer::HttpServer(Handler handler, ServerLimits limits, std::optional<TLSFiles> tls)
    : impl_(std::make_unique<Impl>(std::move(handler), nullptr, limits)) {
  impl_->tlsFiles = std::move(tls);
}

HttpServer::HttpServer(std::shared_ptr<const Router> router, ServerLimits limits, std::optional<TLSFiles> tls)
    : impl_(std::make_unique<Impl>([router](const Request& r) { return router->Dispatch(r); }, router, limits)) {
  impl_->tlsFiles = std::move(tls);
}

void HttpServer::RunInlineWhen(std::function<bool(const Request&)> runsInline) {
  impl_->runsInline = std::move(runsInline);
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
    tcp::resolver resolver(*d.iocs.front());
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
    if (d.admission.Stopping()) return {};
    if (!d.acceptor.is_open()) return Fail("serve: not listening");
    d.serving = true;
    d.acceptResult = {};
    for (auto& ioc : d.iocs) d.running.push_back(asio::make_work_guard(*ioc));
  }
#ifndef _WIN32
  if (d.reserveFd < 0) d.reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif

  // The I/O threads run until a stop, then until every connection has ended.
  auto runIO = [&d](std::size_t index) {
    asio::io_context& ioc = *d.iocs[index];
    tServing = &d;
    SetTurn(&d.turns[index]);
    for (;;) {
      try {
        ioc.run();
        break;
      } catch (const std::exception& e) {
        Logf("http: I/O error on {}: {}", d.address, e.what());
      }
    }
    SetTurn(nullptr);
    tServing = nullptr;
  };
  std::vector<std::thread> io;
  std::size_t started = 1;
  for (; started < d.iocs.size(); ++started) {
    try {
      io.emplace_back(runIO, started);
    } catch (const std::system_error& e) {
      Logf("http: cannot start I/O thread: {}", e.what());
      break;
    }
  }
  // Connections go only to contexts that have a thread.
  d.liveContexts = started;
  if (d.paces.empty()) {
    const int perContext = d.limits.tlsHandshakesPerSecond <= 0
                               ? 0
                               : std::max(1, d.limits.tlsHandshakesPerSecond / static_cast<int>(started));
    for (std::size_t i = 0; i < started; ++i)
      d.paces.push_back(std::make_unique<HandshakePace>(*d.iocs[i], perContext));
  }
  d.acceptNext();
  runIO(0);
  for (auto& t : io) t.join();

  // Handlers still running finish; their replies are dropped with the
  // connections, which the last round of I/O closes.
  d.workers.Join();
  for (auto& ioc : d.iocs) {
    ioc->restart();
    ioc->run();
  }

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
  d.admission.BeginStop();
  std::unique_lock lock(d.mu);
  if (!d.serving) {
    ErrorCode ignored;
    d.acceptor.close(ignored);
    return;
  }
  d.closeAcceptor();
  d.admission.CloseAll();
  d.running.clear();
  // A handler that stops its own server must not wait for itself.
  if (tServing == &d || d.workers.IsWorker(std::this_thread::get_id())) return;
  d.cv.wait(lock, [&] { return !d.serving; });
}

std::size_t HttpServer::Shutdown(std::chrono::milliseconds grace) {
  auto& d = *impl_;
  d.admission.BeginStop();
  {
    std::lock_guard lock(d.mu);
    if (!d.serving) {
      ErrorCode ignored;
      d.acceptor.close(ignored);
      return 0;
    }
    d.closeAcceptor();
  }
  // A connection between requests has nothing to finish; one that is busy
  // ends by itself once its reply is written, as keep-alive is off now.
  d.admission.CloseWaiting();
  const std::size_t unanswered = d.admission.WaitUntilIdle(grace);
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
