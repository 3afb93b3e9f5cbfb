#pragma once

// One connection of the HTTP server (http_server.cpp): reads requests with a
// deadline per phase, runs each request's handler where it was read or on
// the handler pool, writes the reply. Internal to the server.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/http_admission.h"
#include "common/http_message.h"
#include "common/http_server.h"
#include "common/router.h"
#include "common/text.h"
#include "common/worker_pool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace velmaro::common::http_session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
// Each I/O thread runs an io_context of its own, and a connection lives on
// one of them: its handlers never run at once, so it needs no strand, and a
// concrete executor type spares the type-erased one's cost on every step.
using Executor = asio::io_context::executor_type;
using Socket = tcp::socket::rebind_executor<Executor>::other;
using PlainStream = beast::basic_stream<tcp, Executor>;
using TLSStream = beast::ssl_stream<PlainStream>;

// What every connection of one server shares.
struct Core {
  Core(Handler h, ServerLimits l)
      : handler(std::move(h)),
        limits(l),
        admission(l.maxConnections),
        workers(static_cast<std::size_t>(std::max(1, l.handlerThreads))) {}

  Handler handler;
  // Requests whose handler never waits on a peer: run on the I/O thread that
  // read them. Empty: every handler runs on the pool.
  std::function<bool(const Request&)> runsInline;
  ServerLimits limits;
  ConnectionAdmission admission;
  WorkerPool workers;

  // The handler's reply; an exception escaping it becomes a 500.
  Response Call(const Request& request) const;
};

// Status for a request the parser rejected; 0 when the peer just went away,
// the deadline passed or the transport failed (nothing sensible can be
// answered then).
int StatusForReadError(const ErrorCode& ec);
Response ReadErrorReply(int status);
Request ToRequest(http::request<http::string_body>& req, std::string decodedPath);
http::response<http::string_body> ToResponse(const Response& reply, unsigned version, bool keepAlive);

inline std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  explicit Session(Core& core, Args&&... args)
      : core_(core), stream_(std::forward<Args>(args)...), accepted_(SteadyClock::now()) {}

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
    auto place = core_.admission.Admit(std::move(close));
    if (!place) {
      ConnectionAdmission::Refuse(lowest().socket().native_handle());
      closeSocket();
      return;
    }
    place_ = *place;
    if constexpr (kTLS) {
      lowest().expires_at(accepted_ + core_.limits.headerTimeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](ErrorCode ec) {
        if (ec) return self->closeSocket();
        self->awaitRequest(true);
      });
    } else {
      awaitRequest(true);
    }
  }

  ~Session() {
    if (place_) core_.admission.Release(*place_);
  }

 private:
  static constexpr bool kTLS = !std::is_same_v<Stream, PlainStream>;
  using Phase = ConnectionAdmission::Phase;

  PlainStream& lowest() { return beast::get_lowest_layer(stream_); }

  void closeSocket() {
    ErrorCode ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }

  // Waits for the next request: a first request's headers must be in within
  // the header deadline from accept; a later one may be preceded by idle time.
  void awaitRequest(bool first) {
    core_.admission.SetPhase(*place_, Phase::Waiting);
    if (first) headerDeadline_ = accepted_ + core_.limits.headerTimeout;
    if (buffer_.size() == 0) {
      lowest().expires_at(first ? headerDeadline_ : SteadyClock::now() + core_.limits.idleTimeout);
      stream_.async_read_some(buffer_.prepare(8 * 1024),
                              [self = this->shared_from_this(), first](ErrorCode ec, std::size_t n) {
                                if (ec) return self->closeSocket();
                                self->buffer_.commit(n);
                                self->readHeader(first);
                              });
      return;
    }
    readHeader(first);
  }

  void readHeader(bool first) {
    if (!first) headerDeadline_ = SteadyClock::now() + core_.limits.headerTimeout;
    lowest().expires_at(headerDeadline_);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(core_.limits.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(core_.limits.maxBodyBytes);
    http::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](ErrorCode ec, std::size_t) {
      if (ec) return self->readFailed(ec);
      self->core_.admission.SetPhase(*self->place_, Phase::Busy);
      self->readBody();
    });
  }

  void readBody() {
    lowest().expires_after(core_.limits.readTimeout);
    if (parser_->is_done()) return dispatch();
    auto expect = parser_->get()[http::field::expect];
    if (EqualFoldASCII(SV(expect), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this()](ErrorCode ec, std::size_t) {
                          if (ec) return self->closeSocket();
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
    closeSocket();
  }

  void answerAndClose(int status, unsigned version) {
    core_.admission.SetPhase(*place_, Phase::Busy);
    write(ReadErrorReply(status), version, false, false);
  }

  void dispatch() {
    auto& req = parser_->get();
    auto target = SV(req.target());
    auto decoded = DecodePath(target.substr(0, target.find('?')));
    if (!decoded) return answerAndClose(400, req.version());
    headOnly_ = req.method() == http::verb::head;
    keepAlive_ = req.keep_alive();
    version_ = req.version();
    Request request = ToRequest(req, std::move(*decoded));
    parser_.reset();
    // A handler that never waits on a peer answers here, on the I/O thread.
    if (core_.runsInline && core_.runsInline(request)) return replied(core_.Call(request));
    // The handler's own run time is not limited; the socket waits without a
    // deadline meanwhile.
    lowest().expires_never();
    core_.workers.Submit([self = this->shared_from_this(), request = std::move(request)] {
      auto reply = std::make_shared<Response>(self->core_.Call(request));
      asio::post(self->lowest().get_executor(), [self, reply] { self->replied(*reply); });
    });
  }

  void replied(const Response& reply) {
    bool keepAlive = keepAlive_ && !core_.admission.Stopping();
    if (auto header = FindHeader(reply.headers, "Connection"); header && EqualFoldASCII(*header, "close")) {
      keepAlive = false;
    }
    write(reply, version_, keepAlive, headOnly_);
  }

  void write(const Response& reply, unsigned version, bool keepAlive, bool headOnly) {
    response_.emplace(ToResponse(reply, version, keepAlive));
    lowest().expires_after(core_.limits.readTimeout);
    auto done = [self = this->shared_from_this(), keepAlive](ErrorCode ec, std::size_t) {
      self->serializer_.reset();
      self->response_.reset();
      if (ec) return self->closeSocket();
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
    scratch_ = std::make_unique<std::array<char, 4096>>();
    drain();
  }

  void drain() {
    lowest().async_read_some(asio::buffer(*scratch_), [self = this->shared_from_this()](ErrorCode ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= 1024 * 1024) return self->closeSocket();
      self->drain();
    });
  }

  Core& core_;
  Stream stream_;
  SteadyClock::time_point accepted_;
  SteadyClock::time_point headerDeadline_;
  std::optional<ConnectionAdmission::Place> place_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  bool headOnly_ = false;
  bool keepAlive_ = false;
  unsigned version_ = 11;
  std::unique_ptr<std::array<char, 4096>> scratch_;  // what a lingering close reads away
  std::size_t drained_ = 0;
};

}  // namespace velmaro::common::http_session
