#pragma once

// One connection of the HTTP server (http_server.cpp): reads requests with a
// deadline per phase, runs each request's handler where it was read or on
// the handler pool, writes the reply. Internal to the server.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/coarse_clock.h"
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
using SteadyClock = CoarseClock;
using ErrorCode = boost::system::error_code;
// Each I/O thread runs an io_context of its own, and a connection lives on
// one of them: its handlers never run at once, so it needs no strand, and a
// concrete executor type spares the type-erased one's cost on every step.
using Executor = asio::io_context::executor_type;
using Socket = tcp::socket::rebind_executor<Executor>::other;
using TLSStream = ssl::stream<Socket>;
using Timer = asio::basic_waitable_timer<SteadyClock, asio::wait_traits<SteadyClock>, Executor>;

// Lets deferred replies reach the I/O contexts only while these exist: a
// replier may be kept past its server's end.
struct ReplyGate {
  std::shared_mutex mu;
  bool open = true;
};

// What every connection of one server shares.
struct Core {
  Core(Handler h, std::shared_ptr<const Router> r, ServerLimits l)
      : handler(std::move(h)),
        router(std::move(r)),
        limits(l),
        admission(l.maxConnections),
        workers(static_cast<std::size_t>(std::max(1, l.handlerThreads))) {}

  Handler handler;
  // With a router: its placements, head rules and deferred routes.
  std::shared_ptr<const Router> router;
  // Without a router, requests whose handler never waits on a peer: run on
  // the I/O thread that read them. Empty: every handler runs on the pool.
  std::function<bool(const Request&)> runsInline;
  ServerLimits limits;
  ConnectionAdmission admission;
  WorkerPool workers;
  std::shared_ptr<ReplyGate> gate = std::make_shared<ReplyGate>();

  // The handler's reply; an exception escaping it becomes a 500.
  Response Call(const Request& request) const;
  Runs Where(const Request& request) const {
    if (router) return router->Where(request);
    return runsInline && runsInline(request) ? Runs::Inline : Runs::OnPool;
  }
};

// Status for a request the parser rejected; 0 when the peer just went away,
// the deadline passed or the transport failed (nothing sensible can be
// answered then).
int StatusForReadError(const ErrorCode& ec);
Response ReadErrorReply(int status);
// The decoded path and the query of `into`'s target, written into its own
// strings; false when the path's escapes are malformed.
bool FillRequestPath(Request& into);

// Beast's parser, reading one request straight into a Request: its method,
// target and fields in their order, and its body, written over the strings
// and the room the last request on the connection left. Only the path and
// query are left to FillRequestPath once the head is in. One parser reads
// one request.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& into) : into_(into) {}

  http::verb Method() const { return method_; }
  unsigned Version() const { return version_; }

 private:
  void on_request_impl(http::verb method, beast::string_view methodText, beast::string_view target, int version,
                       ErrorCode& ec) override;
  void on_response_impl(int, beast::string_view, int, ErrorCode&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, ErrorCode& ec) override;
  void on_header_impl(ErrorCode& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode& ec) override;
  std::size_t on_body_impl(beast::string_view body, ErrorCode& ec) override;
  void on_chunk_header_impl(std::uint64_t, beast::string_view, ErrorCode& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, ErrorCode& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(ErrorCode& ec) override { ec = {}; }

  Request& into_;
  std::size_t fields_ = 0;
  http::verb method_ = http::verb::unknown;
  unsigned version_ = 11;
};

// The status line and header fields of `reply` as they go on the wire, with
// the blank line that ends them: the reply's own fields in their order (any
// Content-Length, Transfer-Encoding or Connection of its own left out), then
// "Connection" where the version's default does not hold, then the
// Content-Length of the body (0 for 1xx, 204 and 304, whose body is never
// sent, as our replies have always said). CR, LF and NUL
// inside a name or value become spaces, so no reply can add a field or end
// the header early.
std::string ResponseHead(const Response& reply, unsigned version, bool keepAlive);
// The same, appended to `head`.
void AppendResponseHead(std::string& head, const Response& reply, unsigned version, bool keepAlive);
// Whether a reply with this status carries a body.
bool StatusHasBody(int status);

inline std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

// Paces the TLS handshakes of one I/O context: a handshake costs the thread
// far more than a plain request, so at most `perSecond` of them start each
// second (with a burst of a tenth of that), and the others wait their turn
// in order, holding their connection and nothing else; the connection's own
// header deadline still runs while it waits. Used on the context's thread
// only.
class HandshakePace {
 public:
  // `perSecond` <= 0: no pace.
  HandshakePace(asio::io_context& context, int perSecond);
  // Calls `start` now if the pace allows, else once it does. `start` says
  // whether it began a handshake (a connection closed meanwhile does not).
  void Enter(std::function<bool()> start);

 private:
  void refill(SteadyClock::time_point now);
  void runQueue();

  Timer timer_;
  const double perSecond_;
  const double burst_;
  double tokens_;
  SteadyClock::time_point last_;
  std::deque<std::function<bool()>> queue_;
  bool timerSet_ = false;
};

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

  // The pace of this connection's context, for a TLS handshake; none: at once.
  void PaceWith(HandshakePace* pace) { pace_ = pace; }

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
    auto stopping = [weak, executor] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->serverStopping();
      });
    };
    auto place = core_.admission.Admit(std::move(close), std::move(stopping));
    if (!place) {
      ConnectionAdmission::Refuse(lowest().native_handle());
      closeSocket();
      return;
    }
    place_ = *place;
    if constexpr (kTLS) {
      setDeadline(accepted_ + core_.limits.headerTimeout);
      auto start = [self = this->shared_from_this()] {
        if (!self->lowest().is_open()) return false;
        self->stream_.async_handshake(ssl::stream_base::server, [self](ErrorCode ec) {
          if (ec) return self->closeSocket();
          self->awaitRequest(true);
        });
        return true;
      };
      if (pace_ != nullptr) {
        pace_->Enter(std::move(start));
      } else {
        start();
      }
    } else {
      awaitRequest(true);
    }
  }

  ~Session() {
    goneIfPending();
    if (place_) core_.admission.Release(*place_);
  }

 private:
  static constexpr bool kTLS = !std::is_same_v<Stream, Socket>;
  using Phase = ConnectionAdmission::Phase;
  // Each read asks for this much room; the parser takes the body out of the
  // buffer as it goes, so a connection's buffer stays at this size.
  static constexpr std::size_t kReadBytes = 8 * 1024;
  // What a connection may send ahead (pipelined requests) while a deferred
  // reply is pending; past it the connection is not read until the reply.
  static constexpr std::size_t kAheadBytes = 64 * 1024;
  // A plain reply's body up to this size is copied behind its head and sent
  // as one buffer.
  static constexpr std::size_t kOneBufferBodyBytes = 16 * 1024;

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
    goneIfPending();
  }

  // A deferred reply still pending will never reach the client.
  void goneIfPending() {
    if (!pending_) return;
    pending_ = false;
    if (auto reply = replier_.lock()) reply->MarkGone();
    replier_.reset();
  }

  // The server stops: a deferred reply still pending is told to answer now.
  void serverStopping() {
    if (!pending_) return;
    if (auto reply = replier_.lock()) reply->MarkGone();
  }

  // The connection's deadline. Setting it costs no timer operation: the one
  // timer is set for at most `tick_` ahead, and when it wakes it looks whether
  // the deadline has passed, setting itself again for the time left. Every
  // deadline the connection sets lies at least `tick_` ahead, so the timer
  // never wakes too late for it; only a nearer one (the lingering close, a
  // first request's header deadline partly spent) sets the timer anew. With
  // no deadline (a handler or a deferred reply has the request) the timer
  // stays off.
  void setDeadline(SteadyClock::time_point at) {
    deadline_ = at;
    if (timerSet_ && at >= timerAt_) return;
    if (at == SteadyClock::time_point::max()) return;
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
    if (deadline_ == SteadyClock::time_point::max()) return;
    const auto now = SteadyClock::now();
    if (deadline_ <= now) return closeSocket();
    setTimerFor(deadline_, now);
  }

  // Waits for the next request: a first request's headers must be in within
  // the header deadline from accept; a later one may be preceded by idle time,
  // and its header deadline runs from its first byte.
  void awaitRequest(bool first) {
    const auto now = SteadyClock::now();
    core_.admission.SetPhase(*place_, Phase::Waiting, now);
    parser_.emplace(request_);
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(core_.limits.maxHeaderBytes, UINT32_MAX)));
    // The body's limit is looked at once the head has passed its checks, so
    // a refusal from the head comes first, whatever length it announces.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    headerDone_ = false;
    headOnly_ = false;
    version_ = 11;
    parsing_ = true;
    if (first) {
      setDeadline(accepted_ + core_.limits.headerTimeout);
    } else if (buffer_.size() > 0) {
      setDeadline(now + core_.limits.headerTimeout);
    } else {
      setDeadline(now + core_.limits.idleTimeout);
      idle_ = true;
    }
    if (buffer_.size() > 0) return parse();
    readMore();
  }

  // Reads on while a request is parsed. A read kept armed while a deferred
  // reply was pending may still be out: its bytes come here when it ends.
  void readMore() {
    if (reading_) return;
    reading_ = true;
    stream_.async_read_some(buffer_.prepare(kReadBytes),
                            [self = this->shared_from_this()](ErrorCode ec, std::size_t n) {
                              self->reading_ = false;
                              self->onRead(ec, n);
                            });
  }

  void onRead(const ErrorCode& ec, std::size_t n) {
    // The end of the stream, before or inside a request, or a transport
    // failure: nothing can be answered.
    if (ec) return closeSocket();
    buffer_.commit(n);
    received();
  }

  void received() {
    if (idle_) {
      idle_ = false;
      setDeadline(SteadyClock::now() + core_.limits.headerTimeout);
    }
    parse();
  }

  // Keeps a read armed while the request is elsewhere (a deferred reply, a
  // handler, the reply's write), so a peer that goes away is noticed at once.
  // What arrives is kept in the buffer for the next request, up to
  // kAheadBytes. A plain socket only waits until it can be read, so a
  // thousand waiting connections hold no read buffer.
  void watch() {
    if (reading_ || buffer_.size() >= kAheadBytes) return;
    reading_ = true;
    if constexpr (kTLS) {
      if (!side_) side_ = std::make_unique<std::array<char, 1024>>();
      stream_.async_read_some(asio::buffer(*side_), [self = this->shared_from_this()](ErrorCode ec, std::size_t n) {
        self->reading_ = false;
        if (!ec) {
          asio::buffer_copy(self->buffer_.prepare(n), asio::buffer(self->side_->data(), n));
          self->buffer_.commit(n);
        }
        self->watched(ec, n);
      });
    } else {
      stream_.async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](ErrorCode ec) {
        self->reading_ = false;
        std::size_t n = 0;
        if (!ec && !self->lingering_) {
          // As much as is there; none when the peer has closed.
          const std::size_t ready = self->stream_.available(ec);
          if (!ec && ready == 0) ec = asio::error::eof;
          if (!ec) {
            const std::size_t room = kAheadBytes > self->buffer_.size() ? kAheadBytes - self->buffer_.size() : 0;
            n = self->stream_.read_some(self->buffer_.prepare(std::max<std::size_t>(1, std::min(ready, room))), ec);
            self->buffer_.commit(n);
          }
        }
        self->watched(ec, n);
      });
    }
  }

  void watched(const ErrorCode& ec, std::size_t) {
    if (lingering_) return ec ? closeSocket() : drain();
    if (ec) {
      // Gone before its deferred reply, or while the next request is read.
      if (pending_ || parsing_) closeSocket();
      // Else a handler or a write has the connection; the next read or the
      // write finds the end itself.
      return;
    }
    if (parsing_) return received();
    watch();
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
        if (!headAdmitted()) return;
        if (parser_->is_done()) return dispatch();
        setDeadline(SteadyClock::now() + core_.limits.readTimeout);
        // The body, as far as it is here, in one go from now on.
        parser_->eager(true);
        // Reading a body holds no place against complete requests.
        core_.admission.SetPhase(*place_, Phase::Body);
        if (const auto expect = FindHeader(request_.headers, "Expect");
            expect && EqualFoldASCII(*expect, "100-continue")) {
          return sendContinue();
        }
        continue;
      }
      if (parser_->is_done()) return dispatch();
      if (used == 0) break;
    }
    readMore();
  }

  // The request's head is in: its values, then the router's head rules.
  // False when the request has been answered here (and the connection
  // closes after it, its body unread).
  bool headAdmitted() {
    headOnly_ = parser_->Method() == http::verb::head;
    keepAlive_ = parser_->keep_alive();
    version_ = parser_->Version();
    if (!FillRequestPath(request_)) {
      answerAndClose(ReadErrorReply(400));
      return false;
    }
    std::size_t maxBody = core_.limits.maxBodyBytes;
    if (core_.router && core_.router->HasHeadRules()) {
      auto verdict = core_.router->CheckHead(request_);
      if (verdict.refusal) {
        answerAndClose(std::move(*verdict.refusal));
        return false;
      }
      if (verdict.maxBodyBytes) maxBody = std::min(maxBody, *verdict.maxBodyBytes);
    }
    if (auto length = parser_->content_length(); length && *length > maxBody) {
      answerAndClose(ReadErrorReply(413));
      return false;
    }
    // A body of unknown length (chunked) counts against it as it comes.
    parser_->body_limit(maxBody);
    return true;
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
    // Answered as HTTP/1.1, whatever the request said, as always.
    version_ = 11;
    headOnly_ = false;
    if (int status = StatusForReadError(ec); status != 0) return answerAndClose(ReadErrorReply(status));
    closeSocket();
  }

  // Answers before the request is complete, and closes after it.
  void answerAndClose(Response reply) {
    parsing_ = false;
    core_.admission.SetPhase(*place_, Phase::Busy);
    write(std::move(reply), version_, false, headOnly_);
  }

  void dispatch() {
    parsing_ = false;
    core_.admission.SetPhase(*place_, Phase::Busy);
    parser_.reset();
    const Runs runs = core_.Where(request_);
    // A handler that never waits on a peer answers here, on the I/O thread;
    // its reply waits behind work it put off until before the replies. The
    // request stays, so the next one reuses its strings.
    if (runs == Runs::Inline) {
      Response reply = core_.Call(request_);
      if (!RepliesWait()) return replied(std::move(reply));
      asio::post(lowest().get_executor(), [self = this->shared_from_this(), reply = std::move(reply)]() mutable {
        self->replied(std::move(reply));
      });
      return;
    }
    // The handler's own run time is not limited; the socket waits without a
    // deadline meanwhile.
    setDeadline(SteadyClock::time_point::max());
    if (runs == Runs::Deferred && core_.router) return dispatchDeferred(request_);
    Request request = std::move(request_);
    request_ = Request();
    core_.workers.Submit([self = this->shared_from_this(), request = std::move(request)] {
      auto reply = std::make_shared<Response>(self->core_.Call(request));
      asio::post(self->lowest().get_executor(), [self, reply] { self->replied(std::move(*reply)); });
    });
  }

  // Hands the request to its deferred handler here, with a replier that
  // brings the reply back to this connection's context from any thread. The
  // connection keeps a read armed meanwhile, to learn when the peer goes.
  void dispatchDeferred(const Request& request) {
    pending_ = true;
    const std::uint64_t id = ++replies_;
    auto reply = std::make_shared<Replier>(
        [gate = core_.gate, weak = this->weak_from_this(), executor = lowest().get_executor(), id](Response r) {
          std::shared_lock lock(gate->mu);
          if (!gate->open) return;
          asio::post(executor, [weak, id, r = std::move(r)]() mutable {
            if (auto self = weak.lock()) self->deferredReplied(id, std::move(r));
          });
        });
    replier_ = reply;
    if (core_.admission.Stopping()) reply->MarkGone();
    // A wait may be long and there may be thousands: the read buffer's room
    // is given back while nothing is in it.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    watch();
    core_.router->DispatchDeferred(request, std::move(reply));
  }

  void deferredReplied(std::uint64_t id, Response reply) {
    if (!pending_ || id != replies_) return;
    pending_ = false;
    replier_.reset();
    replied(std::move(reply));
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
    // head_ keeps its room from one reply to the next.
    AppendResponseHead(head_, reply, version, keepAlive);
    body_ = headOnly || !StatusHasBody(reply.status) ? std::string() : std::move(reply.body);
    // Over TLS the whole reply goes in one record; a plain reply of a few
    // kilobytes goes as one buffer, which the kernel takes on a shorter path
    // (send) than a list of two (sendmsg). A larger body is not copied.
    if (kTLS || body_.size() <= kOneBufferBodyBytes) {
      head_ += body_;
      body_.clear();
    }
    setDeadline(SteadyClock::now() + core_.limits.readTimeout);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body_)};
    if constexpr (!kTLS) {
      // A reply nearly always fits in the socket's buffer: it is sent at
      // once, and the next request awaited without a pass through the
      // event loop. Not while an earlier reply did the same further up the
      // stack (pipelined requests), so the stack stays flat.
      if (!writingInline_) {
        ErrorCode ec;
        if (!nonBlocking_) {
          lowest().non_blocking(true, ec);
          nonBlocking_ = !ec;
        }
        std::size_t sent = 0;
        if (nonBlocking_) {
          sent = body_.empty() ? lowest().write_some(asio::buffer(head_), ec) : lowest().write_some(buffers, ec);
          if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
            head_.clear();
            body_.clear();
            return closeSocket();
          }
        }
        if (sent == head_.size() + body_.size()) {
          head_.clear();
          body_.clear();
          if (!keepAlive) return lingeringClose();
          writingInline_ = true;
          awaitRequest(false);
          writingInline_ = false;
          return;
        }
        if (sent >= head_.size()) {
          buffers = {asio::const_buffer(), asio::buffer(body_) + (sent - head_.size())};
        } else {
          buffers[0] = asio::buffer(head_) + sent;
        }
      }
    }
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
    // The answer is out: a stop need not wait for the peer's end.
    core_.admission.SetPhase(*place_, Phase::Waiting);
    ErrorCode ignored;
    lowest().shutdown(tcp::socket::shutdown_send, ignored);
    setDeadline(SteadyClock::now() + std::chrono::milliseconds(1000));
    lingering_ = true;
    // A read still armed drains on when it ends.
    if (!reading_) drain();
  }

  void drain() {
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 4096>>();
    reading_ = true;
    lowest().async_read_some(asio::buffer(*scratch_), [self = this->shared_from_this()](ErrorCode ec, std::size_t n) {
      self->reading_ = false;
      self->drained_ += n;
      if (ec || self->drained_ >= 1024 * 1024) return self->closeSocket();
      self->drain();
    });
  }

  Core& core_;
  HandshakePace* pace_ = nullptr;
  Stream stream_;
  // The socket is in non-blocking mode for the direct send of a reply.
  bool nonBlocking_ = false;
  // A reply was sent directly and the next request is being taken up
  // within that call.
  bool writingInline_ = false;
  Timer timer_;
  SteadyClock::time_point accepted_;
  const std::chrono::milliseconds tick_;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  SteadyClock::time_point timerAt_;
  bool timerSet_ = false;
  std::optional<ConnectionAdmission::Place> place_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Request request_;  // the request being read, its head from when that is in
  bool headerDone_ = false;
  bool parsing_ = false;  // a request is being read
  bool reading_ = false;  // a read (or a wait to read) is out
  bool idle_ = false;     // waiting for a later request's first byte
  std::string head_;      // the reply being written
  std::string body_;
  bool headOnly_ = false;
  bool keepAlive_ = false;
  unsigned version_ = 11;
  // The deferred reply being waited for: the replier's own holder keeps it.
  bool pending_ = false;
  std::uint64_t replies_ = 0;  // deferred requests so far; a reply names its own
  std::weak_ptr<Replier> replier_;
  std::unique_ptr<std::array<char, 1024>> side_;  // what a TLS read reads while a reply is pending
  bool lingering_ = false;
  std::unique_ptr<std::array<char, 4096>> scratch_;  // what a lingering close reads away
  std::size_t drained_ = 0;
};

}  // namespace velmaro::common::http_session
