#pragma once

// One connection of the HTTP server (http_server.cpp): reads requests with a
// deadline per phase, runs each request's handler where it was read or on
// the handler pool, writes the reply. Internal to the server.

#include <algorithm>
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

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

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
using TLSStream = ssl::stream<Socket>;
using Timer = asio::basic_waitable_timer<SteadyClock, asio::wait_traits<SteadyClock>, Executor>;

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

// The status line and header fields of `reply` as they go on the wire, with
// the blank line that ends them: the reply's own fields in their order (any
// Content-Length, Transfer-Encoding or Connection of its own left out), then
// "Connection" where the version's default does not hold, then the
// Content-Length of the body (0 for 1xx, 204 and 304, whose body is never
// sent, as our replies have always said). CR, LF and NUL
// inside a name or value become spaces, so no reply can add a field or end
// the header early.
std::string ResponseHead(const Response& reply, unsigned version, bool keepAlive);
// Whether a reply with this status carries a body.
bool StatusHasBody(int status);

inline std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

// What an I/O thread has put off until before its replies (RunBeforeReplies).
struct Turn {
  asio::io_context* context = nullptr;
  int waiting = 0;  // work posted and not yet run
};
// The calling I/O thread's turn while it runs its context; nullptr elsewhere.
void SetTurn(Turn* turn);
// Whether replies written now must wait for put-off work.
bool RepliesWait();

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  explicit Session(Core& core, Args&&... args)
      : core_(core),
        stream_(std::forward<Args>(args)...),
        timer_(lowest().get_executor()),
        accepted_(SteadyClock::now()),
        tick_(std::max(std::chrono::milliseconds(1),
                       std::min({core.limits.headerTimeout, core.limits.readTimeout, core.limits.idleTimeout}))) {}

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
      ConnectionAdmission::Refuse(lowest().native_handle());
      closeSocket();
      return;
    }
    place_ = *place;
    if constexpr (kTLS) {
      setDeadline(accepted_ + core_.limits.headerTimeout);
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
  static constexpr bool kTLS = !std::is_same_v<Stream, Socket>;
  using Phase = ConnectionAdmission::Phase;
  // Each read asks for this much room; the parser takes the body out of the
  // buffer as it goes, so a connection's buffer stays at this size.
  static constexpr std::size_t kReadBytes = 8 * 1024;

  Socket& lowest() {
    if constexpr (kTLS) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  void closeSocket() {
    ErrorCode ignored;
    lowest().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close(ignored);
    timer_.cancel();
  }

  // The connection's deadline. Setting it costs no timer operation: the one
  // timer is set for at most `tick_` ahead, and when it wakes it looks whether
  // the deadline has passed, setting itself again for the time left. Every
  // deadline the connection sets lies at least `tick_` ahead, so the timer
  // never wakes too late for it; only a nearer one (the lingering close, a
  // first request's header deadline partly spent) sets the timer anew.
  void setDeadline(SteadyClock::time_point at) {
    deadline_ = at;
    if (timerSet_ && at >= timerAt_) return;
    setTimerFor(at, SteadyClock::now());
  }

  // Sets the timer for `at`, or for one tick from `now` if that is sooner.
  void setTimerFor(SteadyClock::time_point at, SteadyClock::time_point now) {
    if (at - now > tick_) at = now + tick_;
    timerSet_ = true;
    timerAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait([weak = this->weak_from_this()](ErrorCode ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->timerWoke();
    });
  }

  void timerWoke() {
    timerSet_ = false;
    const auto now = SteadyClock::now();
    if (deadline_ <= now) return closeSocket();
    setTimerFor(deadline_, now);
  }

  // Waits for the next request: a first request's headers must be in within
  // the header deadline from accept; a later one may be preceded by idle time,
  // and its header deadline runs from its first byte.
  void awaitRequest(bool first) {
    core_.admission.SetPhase(*place_, Phase::Waiting);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(core_.limits.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(core_.limits.maxBodyBytes);
    headerDone_ = false;
    if (first) {
      setDeadline(accepted_ + core_.limits.headerTimeout);
    } else if (buffer_.size() > 0) {
      setDeadline(SteadyClock::now() + core_.limits.headerTimeout);
    } else {
      setDeadline(SteadyClock::now() + core_.limits.idleTimeout);
      idle_ = true;
    }
    if (buffer_.size() > 0) return parse();
    readMore();
  }

  void readMore() {
    stream_.async_read_some(buffer_.prepare(kReadBytes),
                            [self = this->shared_from_this()](ErrorCode ec, std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(const ErrorCode& ec, std::size_t n) {
    // The end of the stream, before or inside a request, or a transport
    // failure: nothing can be answered.
    if (ec) return closeSocket();
    buffer_.commit(n);
    if (idle_) {
      idle_ = false;
      setDeadline(SteadyClock::now() + core_.limits.headerTimeout);
    }
    parse();
  }

  // Feeds what has been read to the parser, as far as it goes.
  void parse() {
    while (buffer_.size() > 0) {
      ErrorCode ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return readFailed(ec);
      if (!headerDone_ && parser_->is_header_done()) {
        headerDone_ = true;
        core_.admission.SetPhase(*place_, Phase::Busy);
        setDeadline(SteadyClock::now() + core_.limits.readTimeout);
        // The body, as far as it is here, in one go from now on.
        parser_->eager(true);
        if (parser_->is_done()) return dispatch();
        if (EqualFoldASCII(SV(parser_->get()[http::field::expect]), "100-continue")) return sendContinue();
        continue;
      }
      if (parser_->is_done()) return dispatch();
      if (used == 0) break;
    }
    readMore();
  }

  void sendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = this->shared_from_this()](ErrorCode ec, std::size_t) {
                        if (ec) return self->closeSocket();
                        self->parse();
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
    // A handler that never waits on a peer answers here, on the I/O thread;
    // its reply waits behind work it put off until before the replies.
    if (core_.runsInline && core_.runsInline(request)) {
      Response reply = core_.Call(request);
      if (!RepliesWait()) return replied(std::move(reply));
      asio::post(lowest().get_executor(), [self = this->shared_from_this(), reply = std::move(reply)]() mutable {
        self->replied(std::move(reply));
      });
      return;
    }
    // The handler's own run time is not limited; the socket waits without a
    // deadline meanwhile.
    setDeadline(SteadyClock::time_point::max());
    core_.workers.Submit([self = this->shared_from_this(), request = std::move(request)] {
      auto reply = std::make_shared<Response>(self->core_.Call(request));
      asio::post(self->lowest().get_executor(), [self, reply] { self->replied(std::move(*reply)); });
    });
  }

  void replied(Response reply) {
    bool keepAlive = keepAlive_ && !core_.admission.Stopping();
    if (auto header = FindHeader(reply.headers, "Connection"); header && EqualFoldASCII(*header, "close")) {
      keepAlive = false;
    }
    write(std::move(reply), version_, keepAlive, headOnly_);
  }

  // Writes the head and the body in one call (one buffer for TLS, whose
  // records would otherwise split them).
  void write(Response reply, unsigned version, bool keepAlive, bool headOnly) {
    head_ = ResponseHead(reply, version, keepAlive);
    body_ = headOnly || !StatusHasBody(reply.status) ? std::string() : std::move(reply.body);
    if constexpr (kTLS) {
      head_ += body_;
      body_.clear();
    }
    setDeadline(SteadyClock::now() + core_.limits.readTimeout);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body_)};
    asio::async_write(stream_, buffers, [self = this->shared_from_this(), keepAlive](ErrorCode ec, std::size_t) {
      self->head_.clear();
      self->body_.clear();
      if (ec) return self->closeSocket();
      if (!keepAlive) return self->lingeringClose();
      self->awaitRequest(false);
    });
  }

  // Closes in an orderly way after an answer that ends the connection: stop
  // sending, then drain what the peer is still sending for a moment, so the
  // kernel does not reset the connection and drop our answer.
  void lingeringClose() {
    ErrorCode ignored;
    lowest().shutdown(tcp::socket::shutdown_send, ignored);
    setDeadline(SteadyClock::now() + std::chrono::milliseconds(1000));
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
  Timer timer_;
  SteadyClock::time_point accepted_;
  const std::chrono::milliseconds tick_;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  SteadyClock::time_point timerAt_;
  bool timerSet_ = false;
  std::optional<ConnectionAdmission::Place> place_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool headerDone_ = false;
  bool idle_ = false;  // waiting for a later request's first byte
  std::string head_;   // the reply being written
  std::string body_;
  bool headOnly_ = false;
  bool keepAlive_ = false;
  unsigned version_ = 11;
  std::unique_ptr<std::array<char, 4096>> scratch_;  // what a lingering close reads away
  std::size_t drained_ = 0;
};

}  // namespace velmaro::common::http_session
