#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/http_message.h"
#include "common/metrics.h"
#include "config/relay_config.h"
#include "relay/message_store.h"

namespace velmaro::relay {

// Largest webhook body taken (Mews batches a hotel's events into one webhook,
// a few kilobytes to some hundred); larger ones get 413, and so do bodies
// larger than what JetStream takes (its max_payload, 1 MiB by default, less
// room for the message id).
inline constexpr std::size_t kMaxWebhookBytes = 1 << 20;
// The longest a fetch waits for a hotel's first message, and the most
// messages one fetch hands out.
inline constexpr int kMaxWaitSeconds = 25;
inline constexpr int kMaxFetch = 100;

// What the relay shows on /metrics beside every service's figures.
struct RelayMetrics {
  explicit RelayMetrics(common::metrics::Registry& registry);

  common::metrics::Family<common::metrics::Counter>& webhooks;      // outcome
  common::metrics::Family<common::metrics::Counter>& published;     // enterprise
  common::metrics::Family<common::metrics::Counter>& fetched;       // enterprise
  common::metrics::Family<common::metrics::Counter>& acknowledged;  // enterprise
  common::metrics::Family<common::metrics::Gauge>& lag;             // enterprise
};

// What every handler of the relay shares; read-only after start.
struct Relay {
  config::RelayConfig cfg;
  std::unique_ptr<MessageStore> store;
  std::map<std::string, config::RelayHotel> hotels;  // by EnterpriseId
  RelayMetrics* metrics = nullptr;                   // null where tests build the relay by hand
};

// The largest webhook body taken now (see kMaxWebhookBytes).
std::size_t WebhookLimit(Relay& relay);

// /metrics and /ready as the open internet may see them: /metrics only with
// the metrics key as "Authorization: Bearer <key>" (401 otherwise, and always
// when no key is set); /ready without the key answers 200 {"status":
// "ready"} or 503 {"status": "not ready"}, never why. Other paths: nullopt.
std::optional<common::Response> GuardOperatorPaths(const common::Request& request, Relay& relay);

// POST /webhook/mews?Token=<webhook_token>: 401 {"error": "invalid webhook
// token"} unless Token matches (compared in constant time), 413 over
// WebhookLimit, 400 {"error": "invalid json"} for a body that is not one
// JSON object (text after it included), 400 {"error": "invalid EnterpriseId"} for a General webhook
// whose EnterpriseId is missing or could not be a subject token. An
// integration webhook ({"Action", "Data"}, no EnterpriseId) and a webhook of
// an enterprise that is not one of the configured hotels are answered 200
// {"status": "ignored"} and not stored (one log line a minute per cause):
// Mews would only send them again, and nobody could fetch them. Otherwise the
// body is stored for its hotel under the SHA-256 of the body as message id
// (re-sent copies are stored once) and answered 200 {"status": "ok"} only
// once the store has it; 503 {"error": "storage unavailable"} when it could
// not take it, so Mews sends it again.
common::Response HandleWebhook(const common::Request& request, Relay& relay);

// /hotels/<EnterpriseId>/events and /hotels/<EnterpriseId>/ack, with that
// hotel's key as X-API-Key (compared in constant time; an unknown hotel costs
// the same comparison). Any other key, or a hotel that is not configured: 401
// {"error": "invalid hotel key"}, whatever else the request says.
//   GET .../events?wait=<seconds 0..25, default 25>&max=<1..100, default 100>:
//     the hotel's messages not yet acknowledged, oldest first, waiting up to
//     `wait` for the first: 200 {"messages": [{"sequence": N, "body":
//     "<webhook body>", "ack": "<token>"}...]}.
//   POST .../ack {"ack": ["<token>"...]} (at most 100): acknowledges those
//     messages: 200 {"status": "ok"}; 400, with nothing acknowledged, when
//     one is not a token of this hotel's messages.
// 503 {"error": "storage unavailable"} when the store fails; 404 for other
// paths, 405 for other methods.
// HandleHotel waits for a fetch's answer (tools, tests); the relay's route
// takes fetches with StartFetch.
common::Response HandleHotel(const common::Request& request, Relay& relay);

// What is refused on a request's head, before its body is read: a webhook
// without the Token (401) or longer than WebhookLimit (413); a hotel's
// request without its key (401).
std::optional<common::Response> CheckWebhookHead(const common::Request& head, Relay& relay);
std::optional<common::Response> CheckHotelHead(const common::Request& head, Relay& relay);

// Whether `request` is a hotel's fetch (GET /hotels/<id>/events).
bool IsFetch(const common::Request& request);
// A fetch answered later: started here without waiting (on the I/O thread
// that read it), answered through `reply` when the store has the messages or
// the wait is over. A new fetch of the same hotel ends this one (it answers
// 200 {"messages": []}); when the client goes first, the fetch takes nothing
// more and what it took goes to the hotel's next fetch at once.
void StartFetch(const common::Request& request, Relay& relay, const std::shared_ptr<common::Replier>& reply);

}  // namespace velmaro::relay
