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

bool FillRequestHead(Request& into, const http::request<http::string_body>& req) {
  const std::string_view target = SV(req.target());
  const std::size_t q = target.find('?');
  const std::string_view rawPath = target.substr(0, q);
  if (rawPath.find('%') == std::string_view::npos) {
    into.path.assign(rawPath);
  } else if (auto decoded = DecodePath(rawPath)) {
    into.path = std::move(*decoded);
  } else {
    return false;
  }
  into.method.assign(SV(req.method_string()));
  into.target.assign(target);
  if (q != std::string_view::npos) {
    into.rawQuery.assign(target.substr(q + 1));
  } else {
    into.rawQuery.clear();
  }
  // The strings of the last request's fields are written over, not made anew.
  std::size_t n = 0;
  for (const auto& field : req) {
    if (n == into.headers.size()) into.headers.emplace_back();
    into.headers[n].first.assign(SV(field.name_string()));
    into.headers[n].second.assign(SV(field.value()));
    ++n;
  }
  into.headers.resize(n);
  into.body.clear();
  return true;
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
  auto append = [&head](std::string_view text) {
    const std::size_t from = head.size();
    head += text;
    for (std::size_t i = from; i < head.size(); ++i) {
      if (head[i] == '\r' || head[i] == '\n' || head[i] == '\0') head[i] = ' ';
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
