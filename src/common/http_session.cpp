/*
 * Holds what a connection needs whatever its stream type: pacing of TLS handshakes, parser
 * callbacks, read-error replies, reply heads and work put off until before the replies. A session
 * feeds bytes to the parser, which writes them into the session's reused Request; once the head is
 * in, FillRequestPath derives path and query, and Core::Call runs the handler. AppendResponseHead
 * then lays out the reply's head. The per-thread turn links RunBeforeReplies, which raises its
 * count, to RepliesWait, by which the session chooses between writing an inline reply at once and
 * posting it.
 */
#include "common/http_session.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <iterator>

#include "common/log.h"

namespace velmaro::common::http_session {

namespace {

bool IsBodylessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The code is part of the text because this becomes the body of the reply, not its status line.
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

thread_local Turn* tTurn = nullptr;

}  // namespace

void SetTurn(Turn* turn) { tTurn = turn; }

// The bucket starts full. At 256 per second it holds 25.6 tokens; at 5 per second the floor makes
// it 1.0 instead of 0.5, without which a whole token could never gather and the queue would stand
// still.
HandshakePace::HandshakePace(asio::io_context& context, int perSecond)
    : timer_(context.get_executor()),
      perSecond_(perSecond),
      burst_(std::max(1.0, perSecond / 10.0)),
      tokens_(burst_),
      last_(SteadyClock::now()) {}

void HandshakePace::refill(SteadyClock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min(burst_, tokens_ + elapsed * perSecond_);
}

// Every paced start goes through the queue, even when a token is free, so a newcomer cannot
// overtake those waiting.
void HandshakePace::Enter(std::function<bool()> start) {
  if (perSecond_ <= 0) {
    start();
    return;
  }
  queue_.push_back(std::move(start));
  runQueue();
}

void HandshakePace::runQueue() {
  refill(SteadyClock::now());
  while (!queue_.empty() && tokens_ >= 1.0) {
    auto start = std::move(queue_.front());
    queue_.pop_front();
    // A start that began no handshake costs no token, so closed connections do not slow the ones
    // behind them.
    if (start()) tokens_ -= 1.0;
  }
  // One wait at a time: a timer already set will run the queue, newcomers included.
  if (queue_.empty() || timerSet_) return;
  // Wakes when the next token is in.
  timerSet_ = true;
  // Here less than one token is left: with 0.2 at 256 per second the wait is 0.8 / 256 s, about
  // 3.1 ms. The extra 100 microseconds cover what the cast cuts off.
  const auto wait = std::chrono::duration<double>((1.0 - tokens_) / perSecond_);
  timer_.expires_after(std::chrono::duration_cast<SteadyClock::duration>(wait) + std::chrono::microseconds(100));
  timer_.async_wait([this](ErrorCode ec) {
    timerSet_ = false;
    if (ec == asio::error::operation_aborted) return;
    runQueue();
  });
}

// The count belongs to the thread, so work put off for one connection also holds back inline
// replies of others on it.
bool RepliesWait() { return tTurn != nullptr && tTurn->waiting > 0; }

Response Core::Call(const Request& request) const {
  try {
    return handler(request);
  } catch (const std::exception& e) {
    Logf("http: handler for {} {} failed: {}", request.method, request.path, e.what());
  } catch (...) {
    Logf("http: handler for {} {} failed", request.method, request.path);
  }
  return Response::Text(500, "Internal Server Error\n");
}

// The two end-of-stream errors share a category with the malformed-request errors, so they must be
// sorted out before the category test, or a peer that left would be answered 400.
int StatusForReadError(const ErrorCode& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  return 0;
}

Response ReadErrorReply(int status) { return Response::Text(status, std::string(ReasonText(status)) + "\n"); }

// The target is split at the first '?' before decoding, so an escaped one stays in the path:
// "/a%3Fb?x=1" gives path "/a?b" and query "x=1".
bool FillRequestPath(Request& into) {
  const std::string_view target = into.target;
  const std::size_t q = target.find('?');
  const std::string_view rawPath = target.substr(0, q);
  if (rawPath.find('%') == std::string_view::npos) {
    into.path.assign(rawPath);
  } else if (auto decoded = DecodePath(rawPath)) {
    into.path = std::move(*decoded);
  } else {
    return false;
  }
  if (q != std::string_view::npos) {
    into.rawQuery.assign(target.substr(q + 1));
  } else {
    // The Request is reused, so the previous request's query would otherwise remain.
    into.rawQuery.clear();
  }
  return true;
}

void RequestParser::on_request_impl(http::verb method, beast::string_view methodText, beast::string_view target,
                                    int version, ErrorCode& ec) {
  method_ = method;
  version_ = static_cast<unsigned>(version);
  into_.method.assign(SV(methodText));
  into_.target.assign(SV(target));
  into_.body.clear();
  // Only the count restarts; the old header entries stay as room to write over until
  // on_header_impl cuts the list.
  fields_ = 0;
  ec = {};
}

// The strings of the last request's fields are written over, not made anew.
void RequestParser::on_field_impl(http::field, beast::string_view name, beast::string_view value, ErrorCode& ec) {
  if (fields_ == into_.headers.size()) into_.headers.emplace_back();
  into_.headers[fields_].first.assign(SV(name));
  into_.headers[fields_].second.assign(SV(value));
  ++fields_;
  ec = {};
}

void RequestParser::on_header_impl(ErrorCode& ec) {
  // Drops leftovers: after a request with 12 fields, one with 9 would still show the last 3 of the
  // old ones.
  into_.headers.resize(fields_);
  ec = {};
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode& ec) {
  ec = {};
  // A chunked body announces no length; its string grows as data arrives.
  if (!length) return;
  if (*length > into_.body.max_size()) {
    ec = http::error::buffer_overflow;
    return;
  }
  into_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestParser::on_body_impl(beast::string_view body, ErrorCode& ec) {
  // Compares with the room left, since adding the two sizes could overflow.
  if (body.size() > into_.body.max_size() - into_.body.size()) {
    ec = http::error::buffer_overflow;
    return 0;
  }
  into_.body.append(body.data(), body.size());
  ec = {};
  return body.size();
}

bool StatusHasBody(int status) { return !IsBodylessStatus(status); }

std::string ResponseHead(const Response& reply, unsigned version, bool keepAlive) {
  std::string head;
  AppendResponseHead(head, reply, version, keepAlive);
  return head;
}

void AppendResponseHead(std::string& head, const Response& reply, unsigned version, bool keepAlive) {
  // A status outside three digits goes out as 500; one in range but unknown to Beast, such as 299,
  // keeps its number with the reason "Status".
  const int status = reply.status >= 100 && reply.status <= 999 ? reply.status : 500;
  const auto known = http::int_to_status(static_cast<unsigned>(status));
  const std::string_view reason = known == http::status::unknown ? "Status" : SV(http::obsolete_reason(known));
  const auto framing = [](std::string_view name) {
    return EqualFoldASCII(name, "Content-Length") || EqualFoldASCII(name, "Transfer-Encoding") ||
           EqualFoldASCII(name, "Connection");
  };
  std::string_view connection;
  if (version >= 11 && !keepAlive) connection = "Connection: close\r\n";
  if (version < 11 && keepAlive) connection = "Connection: keep-alive\r\n";
  std::array<char, 24> statusText{};
  const std::size_t statusSize = static_cast<std::size_t>(
      std::to_chars(statusText.data(), statusText.data() + statusText.size(), status).ptr - statusText.data());
  std::array<char, 24> lengthText{};
  // For a HEAD request the session passes the reply with its body still in place, so the length
  // states the body's real size.
  const auto length = IsBodylessStatus(status) ? std::size_t{0} : reply.body.size();
  const std::size_t lengthSize = static_cast<std::size_t>(
      std::to_chars(lengthText.data(), lengthText.data() + lengthText.size(), length).ptr - lengthText.data());

  // Written on every reply: its size first, then its bytes in place.
  constexpr std::string_view kLength = "Content-Length: ";
  std::size_t size = std::string_view("HTTP/1.1 ").size() + statusSize + 1 + reason.size() + 2;
  for (const auto& [name, value] : reply.headers) {
    if (!framing(name)) size += name.size() + 2 + value.size() + 2;
  }
  size += connection.size() + kLength.size() + lengthSize + 4;
  const std::size_t from = head.size();
  head.resize(from + size);
  // Points into the string, which must not be resized from here on.
  char* out = head.data() + from;
  const auto put = [&out](std::string_view text) {
    // An empty view may hold no pointer at all, which memcpy must not get.
    if (text.empty()) return;
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  };
  // Replaces characters one for one, so the measured size still holds.
  const auto putClean = [&out](std::string_view text) {
    for (const char c : text) *out++ = c == '\r' || c == '\n' || c == '\0' ? ' ' : c;
  };
  put("HTTP/");
  *out++ = static_cast<char>('0' + version / 10 % 10);
  *out++ = '.';
  *out++ = static_cast<char>('0' + version % 10);
  *out++ = ' ';
  put({statusText.data(), statusSize});
  *out++ = ' ';
  put(reason);
  put("\r\n");
  for (const auto& [name, value] : reply.headers) {
    if (framing(name)) continue;
    putClean(name);
    put(": ");
    putClean(value);
    put("\r\n");
  }
  put(connection);
  put(kLength);
  put({lengthText.data(), lengthSize});
  put("\r\n\r\n");
}

}  // namespace velmaro::common::http_session

namespace velmaro::common {

bool DefersBeforeReplies() { return http_session::tTurn != nullptr; }

void RunBeforeReplies(std::function<void()> work) {
  http_session::Turn* turn = http_session::tTurn;
  if (turn == nullptr) return work();
  // Raised before the handler returns, because the session checks the count right after. The turn
  // is held by plain pointer and must outlive the posted work.
  ++turn->waiting;
  // Posted behind what the context already holds, and ahead of the replies
  // the session posts once its handler has returned.
  http_session::asio::post(*turn->context, [turn, work = std::move(work)] {
    --turn->waiting;
    work();
  });
}

}  // namespace velmaro::common
