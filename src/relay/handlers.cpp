/*
 * Takes Mews webhooks in over HTTP, hands them to the message store under their hotel, and serves
 * each hotel its messages and takes its acknowledgements back. The head checks can refuse a
 * request before its body is read; the full handlers repeat the key check, so they also hold when
 * called on their own. The blocking and the deferred fetch share the same path parsing, key check
 * and reply building. Handlers reach configuration, store and metrics through one shared Relay;
 * the mutable state kept here is the log limiter's map, under its own mutex.
 */
#include "relay/handlers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "common/route_wrappers.h"

#include <fmt/format.h>
#include <openssl/sha.h>

namespace velmaro::relay {

namespace {

using common::Json;
using common::Request;
using common::Response;

Response errorReply(int status, std::string_view message) { return Response::JSON(status, Json{{"error", message}}); }

// One line per cause a minute at most: posts from the internet must not
// flood the log.
void logRarely(const std::string& cause, std::string_view line) {
  static std::mutex mu;
  // Entries are never erased, so a cause must be one of a few fixed words: one built from request
  // data would let the map grow without end.
  static std::map<std::string, std::chrono::steady_clock::time_point> last;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    auto [it, fresh] = last.try_emplace(cause, now);
    if (!fresh) {
      // A suppressed line does not move the stored time, so a steady stream still logs about once
      // a minute: of lines at 0, 30 and 61 seconds, the first and third are written.
      if (now - it->second < std::chrono::minutes(1)) return;
      it->second = now;
    }
  }
  // Written after the mutex is released, so a slow log does not hold up other threads asking about
  // their own causes.
  common::LogLine(line);
}

void countWebhook(Relay& relay, std::string_view outcome) {
  if (relay.metrics != nullptr) relay.metrics->webhooks.With({std::string(outcome)}).Inc();
}

std::string sha256Hex(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  std::string hex;
  hex.reserve(digest.size() * 2);
  // Padding to two digits keeps the length fixed: byte 10 gives "0a", and the 32 bytes always make
  // 64 characters.
  for (const unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// A whole decimal number in [low, high], else `def`.
int queryNumber(const Request& r, std::string_view key, int low, int high, int def) {
  const auto text = r.Query(key);
  if (!text) return def;
  int value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be used up, so "25s" gives the default, as does a number too large for
  // int.
  if (ec != std::errc() || end != text->data() + text->size()) return def;
  // A readable number outside the range is pulled to its nearer end: with 1 to 100, "500" gives
  // 100 and "0" gives 1.
  return std::clamp(value, low, high);
}

// Expects the hotel's key to be checked already. All tokens are collected before the store is
// called, so one bad element refuses the whole request with nothing acknowledged.
Response acknowledge(const Request& r, Relay& relay, const std::string& id) {
  const auto body = common::ReadJSONObject(r.body);
  std::vector<std::string> tokens;
  if (auto list = body ? body->find("ack") : Json::const_iterator(); body && list != body->end() && list->is_array()) {
    for (const auto& t : *list) {
      // The size is tested before the push, so 100 tokens pass and the 101st is refused; a full
      // fetch can thus be acknowledged in one request.
      if (!t.is_string() || tokens.size() == static_cast<std::size_t>(kMaxFetch)) return errorReply(400, "invalid ack");
      tokens.push_back(t.get<std::string>());
    }
  }
  if (tokens.empty()) return errorReply(400, "invalid ack");
  if (auto done = relay.store->Ack(id, tokens); !done) {
    // A token the store rejects is the caller's error and would fail again, hence 400; other
    // failures answer 503, which is worth retrying.
    if (done.error().kind == common::ErrorKind::InvalidInput) return errorReply(400, "invalid ack");
    logRarely("ack", "[relay] Acknowledgement failed: " + done.error().message);
    return errorReply(503, "storage unavailable");
  }
  // Counts the tokens presented, so a message acknowledged twice counts twice.
  if (relay.metrics != nullptr) relay.metrics->acknowledged.With({id}).Inc(static_cast<double>(tokens.size()));
  return Response::JSON(200, Json{{"status", "ok"}});
}

}  // namespace

RelayMetrics::RelayMetrics(common::metrics::Registry& registry)
    : webhooks(registry.AddCounter("velmaro_relay_webhooks_total",
                                   "Mews webhooks received, by outcome (stored, duplicate, ignored, refused, invalid, "
                                   "unavailable).",
                                   {"outcome"})),
      published(registry.AddCounter("velmaro_relay_published_total",
                                    "Webhooks stored in JetStream for a hotel (re-sent copies not counted).",
                                    {"enterprise"})),
      fetched(
          registry.AddCounter("velmaro_relay_fetched_total", "Messages handed to a hotel's fetches.", {"enterprise"})),
      acknowledged(
          registry.AddCounter("velmaro_relay_acknowledged_total", "Messages a hotel acknowledged.", {"enterprise"})),
      lag(registry.AddGauge("velmaro_relay_lag_messages",
                            "Messages stored for a hotel that it has not acknowledged yet (read in the background).",
                            {"enterprise"})) {}

// Asked afresh on each call because the JetStream store follows the connected server's payload
// limit. With 1 MiB there, 512 bytes are kept for the header and the limit is 1,048,064.
std::size_t WebhookLimit(Relay& relay) { return std::min(kMaxWebhookBytes, relay.store->MaxBody()); }

std::optional<Response> GuardOperatorPaths(const Request& request, Relay& relay) {
  if (request.path != "/metrics" && request.path != "/ready") return std::nullopt;
  const std::string authorization = request.Header("Authorization").value_or("");
  constexpr std::string_view kBearer = "Bearer ";
  // The test for an empty configured key comes first, so an unset key cannot be matched by an
  // empty bearer value.
  const bool allowed = !relay.cfg.MetricsKey.empty() && authorization.starts_with(kBearer) &&
                       common::KeyMatches(std::string_view(authorization).substr(kBearer.size()), relay.cfg.MetricsKey);
  if (allowed) return std::nullopt;
  if (request.path == "/metrics") {
    auto reply = errorReply(401, "invalid metrics key");
    reply.SetHeader("WWW-Authenticate", "Bearer");
    return reply;
  }
  if (request.method != "GET" && request.method != "HEAD") return std::nullopt;  // 405 as before
  if (relay.store->NotReady()) return Response::JSON(503, Json{{"status", "not ready"}});
  return Response::JSON(200, Json{{"status", "ready"}});
}

Response HandleWebhook(const Request& request, Relay& relay) {
  if (!common::KeyMatches(request.Query("Token").value_or(""), relay.cfg.WebhookToken)) {
    countWebhook(relay, "refused");
    logRarely("token",
              "[relay] Webhook refused: missing or wrong Token (further refusals of the minute are not logged)");
    return errorReply(401, "invalid webhook token");
  }
  if (request.body.size() > WebhookLimit(relay)) {
    countWebhook(relay, "invalid");
    return errorReply(413, "body too large");
  }
  const auto body = common::ReadJSONObject(request.body, common::JSONBodyRule::WholeText);
  if (!body) {
    countWebhook(relay, "invalid");
    return errorReply(400, "invalid json");
  }
  const std::string id = common::GetString(*body, "EnterpriseId");
  // A body with neither EnterpriseId nor Action falls through to the validity check below and is
  // answered as invalid, not ignored.
  if (id.empty()) {
    if (const auto action = common::GetString(*body, "Action"); !action.empty()) {
      countWebhook(relay, "ignored");
      // Integration webhooks concern the integration, not a hotel, and may
      // carry access tokens: logged by their action only.
      logRarely("integration", fmt::format("[relay] Integration webhook {} not relayed (it names no hotel)",
                                           common::EscapeForLog(action.substr(0, 64))));
      return Response::JSON(200, Json{{"status", "ignored"}});
    }
  }
  // The id becomes part of a NATS subject and a metric label further down, so its form is checked
  // before either use.
  if (!config::ValidEnterpriseID(id)) {
    countWebhook(relay, "invalid");
    logRarely("enterprise", "[relay] Webhook refused: missing or malformed EnterpriseId");
    return errorReply(400, "invalid EnterpriseId");
  }
  if (!relay.hotels.contains(id)) {
    countWebhook(relay, "ignored");
    logRarely("unknown", fmt::format("[relay] Webhook of EnterpriseId {} ignored: not one of the configured hotels "
                                     "(further ones of the minute are not logged)",
                                     id));
    return Response::JSON(200, Json{{"status", "ignored"}});
  }
  // The hash covers the raw bytes, so only a byte-identical copy counts as a duplicate. With no
  // duplicate window the id stays empty and the store publishes without one.
  const std::string messageID = relay.cfg.DuplicateWindowSeconds > 0 ? sha256Hex(request.body) : "";
  auto stored = relay.store->Publish(id, request.body, messageID);
  if (!stored) {
    countWebhook(relay, "unavailable");
    logRarely("publish", "[relay] Webhook not stored (Mews sends it again): " + stored.error().message);
    return errorReply(503, "storage unavailable");
  }
  // The store answers true for a new message and false for a copy it already holds; both get 200,
  // since either way the webhook is stored.
  countWebhook(relay, *stored ? "stored" : "duplicate");
  if (*stored && relay.metrics != nullptr) relay.metrics->published.With({id}).Inc();
  return Response::JSON(200, Json{{"status", "ok"}});
}

namespace {

// The hotel a /hotels/<id>/<what> request names, and what it asks for.
struct HotelPath {
  std::string id;
  // Points into the request's path, so it must not outlive the request; the id is a copy and may.
  std::string_view what;
};

// "/hotels/abc/events" gives "abc" and "events"; "/hotels/abc" gives "abc" and an empty rest;
// "/hotels/abc/events/x" gives "events/x", which matches no known request.
HotelPath hotelPath(const Request& request) {
  std::string_view rest = request.path;
  // Drops the prefix by length without comparing it, so callers must know the path's start; the
  // minimum keeps a shorter path from being cut past its end.
  rest.remove_prefix(std::min(rest.size(), std::string_view("/hotels/").size()));
  const auto slash = rest.find('/');
  return {std::string(rest.substr(0, slash)), slash == std::string_view::npos ? "" : rest.substr(slash + 1)};
}

// 401 unless the request carries the key of the hotel it names.
std::optional<Response> refuseWrongKey(const Request& request, Relay& relay, const std::string& id) {
  const std::string presented = request.Header("X-API-Key").value_or("");
  auto hotel = relay.hotels.find(id);
  // An unknown hotel costs the same comparison as a known one, so neither the
  // answer nor its time tells which hotels the relay serves.
  static const std::string kNobody = sha256Hex("no hotel has this key");
  // The comparison must stay left of the && so that it runs for unknown hotels too; the right side
  // then refuses them even if the presented key equals the placeholder.
  const bool allowed = common::KeyMatches(presented, hotel == relay.hotels.end() ? kNobody : hotel->second.Key) &&
                       hotel != relay.hotels.end();
  if (allowed) return std::nullopt;
  logRarely("hotel-key", "[relay] Fetch refused: wrong hotel key (further refusals of the minute are not logged)");
  return errorReply(401, "invalid hotel key");
}

// An empty list is a normal answer, sent as 200 when the wait ran out or a newer fetch took over.
Response fetchReply(common::Result<std::vector<StoredMessage>> got, Relay& relay, const std::string& id) {
  if (!got) {
    logRarely("fetch", "[relay] Fetch failed: " + got.error().message);
    return errorReply(503, "storage unavailable");
  }
  Json messages = Json::array();
  for (auto& m : *got) {
    messages.push_back(Json{{"sequence", m.sequence}, {"body", std::move(m.body)}, {"ack", std::move(m.ackToken)}});
  }
  if (relay.metrics != nullptr && !got->empty()) {
    // Counts deliveries rather than distinct messages: one delivered again after going
    // unacknowledged is counted again.
    relay.metrics->fetched.With({id}).Inc(static_cast<double>(got->size()));
  }
  return Response::JSON(200, Json{{"messages", std::move(messages)}});
}

int fetchWait(const Request& r) { return queryNumber(r, "wait", 0, kMaxWaitSeconds, kMaxWaitSeconds); }
int fetchMax(const Request& r) { return queryNumber(r, "max", 1, kMaxFetch, kMaxFetch); }

}  // namespace

std::optional<Response> CheckWebhookHead(const Request& head, Relay& relay) {
  if (!common::KeyMatches(head.Query("Token").value_or(""), relay.cfg.WebhookToken)) {
    countWebhook(relay, "refused");
    logRarely("token",
              "[relay] Webhook refused: missing or wrong Token (further refusals of the minute are not logged)");
    return errorReply(401, "invalid webhook token");
  }
  // A head without a usable length passes here; HandleWebhook measures the body itself.
  if (const auto length = head.Header("Content-Length")) {
    std::size_t size = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), size);
    // A length too big for size_t is certainly over the limit, so it gets the same 413.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && size > WebhookLimit(relay))) {
      countWebhook(relay, "invalid");
      return errorReply(413, "body too large");
    }
  }
  return std::nullopt;
}

std::optional<Response> CheckHotelHead(const Request& head, Relay& relay) {
  return refuseWrongKey(head, relay, hotelPath(head).id);
}

// The prefix is tested here because hotelPath does not. Other methods on the same path give false
// and are left to HandleHotel, which answers 405.
bool IsFetch(const Request& request) {
  return request.method == "GET" && request.path.starts_with("/hotels/") && hotelPath(request).what == "events";
}

void StartFetch(const Request& request, Relay& relay, const std::shared_ptr<common::Replier>& reply) {
  const std::string id = hotelPath(request).id;
  if (auto refused = refuseWrongKey(request, relay, id)) {
    reply->Reply(std::move(*refused));
    return;
  }
  // The callback may run before this call returns, for instance when NATS is not connected. It
  // holds its own copies of the replier and the id because the request may be gone by then; the
  // relay is held by reference and must outlive the fetch.
  const uint64_t ticket = relay.store->StartFetch(id, fetchMax(request), std::chrono::seconds(fetchWait(request)),
                                                  [reply, &relay, id](common::Result<std::vector<StoredMessage>> got) {
                                                    reply->Reply(fetchReply(std::move(got), relay, id));
                                                  });
  // The hotel's connection closed (its connector stopped) or the relay
  // stops: what the fetch took goes to the hotel's next one at once.
  reply->OnGone([&relay, ticket] { relay.store->CancelFetch(ticket); });
}

Response HandleHotel(const Request& request, Relay& relay) {
  // "/hotels/<id>/<what>"
  const auto [id, what] = hotelPath(request);
  // Checked before the path's rest and the method, so a caller without the key sees 401 rather
  // than a 404 or 405.
  if (auto refused = refuseWrongKey(request, relay, id)) return std::move(*refused);
  if (what == "events") {
    if (request.method != "GET") return errorReply(405, "method not allowed");
    // Holds the calling thread for the whole wait, up to 25 seconds or slightly more.
    return fetchReply(relay.store->Fetch(id, fetchMax(request), std::chrono::seconds(fetchWait(request))), relay, id);
  }
  if (what == "ack") {
    if (request.method != "POST") return errorReply(405, "method not allowed");
    return acknowledge(request, relay, id);
  }
  return Response::NotFound();
}

}  // namespace velmaro::relay
