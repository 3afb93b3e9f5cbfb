#include "common/http_session.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <iterator>

#include "common/log.h"

namespace velmaro::common::http_session {

namespace {

bool IsBodylessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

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
    if (start()) tokens_ -= 1.0;
  }
  if (queue_.empty() || timerSet_) return;
  // Wakes when the next token is in.
  timerSet_ = true;
  const auto wait = std::chrono::duration<double>((1.0 - tokens_) / perSecond_);
  timer_.expires_after(std::chrono::duration_cast<SteadyClock::duration>(wait) + std::chrono::microseconds(100));
  timer_.async_wait([this](ErrorCode ec) {
    timerSet_ = false;
    if (ec == asio::error::operation_aborted) return;
    runQueue();
  });
}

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

int StatusForReadError(const ErrorCode& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  return 0;
}

Response ReadErrorReply(int status) { return Response::Text(status, std::string(ReasonText(status)) + "\n"); }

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
  into_.headers.resize(fields_);
  ec = {};
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode& ec) {
  ec = {};
  if (!length) return;
  if (*length > into_.body.max_size()) {
    ec = http::error::buffer_overflow;
    return;
  }
  into_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestParser::on_body_impl(beast::string_view body, ErrorCode& ec) {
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
  const int status = reply.status >= 100 && reply.status <= 999 ? reply.status : 500;
  const auto known = http::int_to_status(static_cast<unsigned>(status));
  const std::string_view reason = known == http::status::unknown ? "Status" : SV(http::obsolete_reason(known));
  // Written on every reply: plain appends, no format strings.
  head.reserve(head.size() + 96 + reply.headers.size() * 48);
  head += "HTTP/";
  head += static_cast<char>('0' + version / 10 % 10);
  head += '.';
  head += static_cast<char>('0' + version % 10);
  head += ' ';
  std::array<char, 24> digits{};
  head.append(digits.data(), std::to_chars(digits.data(), digits.data() + digits.size(), status).ptr);
  head += ' ';
  head += reason;
  head += "\r\n";
  // The appended bytes are walked by pointer: indexing the string would read
  // its size afresh after every byte written.
  auto append = [&head](std::string_view text) {
    const std::size_t from = head.size();
    head.append(text);
    for (char *at = head.data() + from, *end = head.data() + head.size(); at != end; ++at) {
      if (*at == '\r' || *at == '\n' || *at == '\0') *at = ' ';
    }
  };
  for (const auto& [name, value] : reply.headers) {
    if (EqualFoldASCII(name, "Content-Length") || EqualFoldASCII(name, "Transfer-Encoding") ||
        EqualFoldASCII(name, "Connection")) {
      continue;
    }
    append(name);
    head += ": ";
    append(value);
    head += "\r\n";
  }
  if (version >= 11 && !keepAlive) head += "Connection: close\r\n";
  if (version < 11 && keepAlive) head += "Connection: keep-alive\r\n";
  head += "Content-Length: ";
  const auto length = IsBodylessStatus(status) ? std::size_t{0} : reply.body.size();
  head.append(digits.data(), std::to_chars(digits.data(), digits.data() + digits.size(), length).ptr);
  head += "\r\n\r\n";
}

}  // namespace velmaro::common::http_session

namespace velmaro::common {

bool DefersBeforeReplies() { return http_session::tTurn != nullptr; }

void RunBeforeReplies(std::function<void()> work) {
  http_session::Turn* turn = http_session::tTurn;
  if (turn == nullptr) return work();
  ++turn->waiting;
  // Posted behind what the context already holds, and ahead of the replies
  // the session posts once its handler has returned.
  http_session::asio::post(*turn->context, [turn, work = std::move(work)] {
    --turn->waiting;
    work();
  });
}

}  // namespace velmaro::common
