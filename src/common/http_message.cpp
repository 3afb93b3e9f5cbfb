/*
 * Looks up and sets headers case-insensitively, builds plain-text and JSON responses, converts
 * percent-encoded text both ways, and carries a deferred reply from whichever thread produces it
 * to the delivery callback. A Replier starts unanswered, and the first Reply takes the callbacks
 * out under the mutex and runs them after releasing it. MarkGone hands over its callbacks the same
 * way, but leaves the reply still open to be given.
 */
#include "common/http_message.h"

#include <cctype>

#include "common/text.h"

namespace velmaro::common {

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualFoldASCII(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::Query(std::string_view key) const {
  std::string_view rest = rawQuery;
  // An empty pair, as in "a=1&&b=2", is skipped, and a key without '=' yields an empty string
  // rather than nullopt.
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // Decoding comes after splitting, so an escaped "%26" or "%3D" inside a key or value is not
    // taken for a separator.
    if (PercentDecode(rawKey, true) == key) return PercentDecode(rawValue, true);
  }
  return std::nullopt;
}

Replier::~Replier() {
  if (!Replied()) Reply(Response::Text(500, "Internal Server Error\n"));
}

bool Replier::Reply(Response reply) {
  std::function<void(Response)> deliver;
  std::vector<std::function<void(const Response&)>> observers;
  {
    // Setting replied_ in the same locked section that tests it lets one of several racing callers
    // win; the losers return false without touching the callbacks.
    std::lock_guard lock(mu_);
    if (replied_) return false;
    replied_ = true;
    onGone_.clear();
    deliver = std::move(deliver_);
    observers = std::move(observers_);
  }
  // Observers go first because deliver receives the reply by move.
  for (const auto& observe : observers) observe(reply);
  if (deliver) deliver(std::move(reply));
  return true;
}

bool Replier::Replied() const {
  std::lock_guard lock(mu_);
  return replied_;
}

bool Replier::Gone() const {
  std::lock_guard lock(mu_);
  return gone_;
}

void Replier::OnGone(std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    // After a reply the callback is discarded uncalled, even if the client had already gone.
    if (replied_) return;
    if (!gone_) {
      onGone_.push_back(std::move(callback));
      return;
    }
  }
  // Called with the mutex released, since the callback may call Reply, which locks the same
  // non-recursive mutex.
  callback();
}

void Replier::BeforeReply(std::function<void(const Response&)> observe) {
  std::lock_guard lock(mu_);
  if (!replied_) observers_.push_back(std::move(observe));
}

void Replier::MarkGone() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (gone_) return;
    gone_ = true;
    callbacks.swap(onGone_);
  }
  for (const auto& callback : callbacks) callback();
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  // A replaced header keeps its position and the spelling of its existing name; only the first
  // match changes.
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

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [](std::string_view s) {
    std::string out;
    // The unsigned type keeps bytes above 127 valid for isalnum and as table indexes: 0xC3 gives
    // 12 and 3, hence "%C3".
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += escape(name) + "=" + escape(value);
  }
  return out;
}

std::string PercentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Two characters must follow the '%', so a trailing "%4" is copied literally. Decoded output
    // is not examined again: "%2B" stays '+' even with plusAsSpace.
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexDigitValue(text[i + 1]), lo = HexDigitValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusAsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

std::optional<std::string> DecodePath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // '+' passes through unchanged here, unlike in query decoding.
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

}  // namespace velmaro::common
