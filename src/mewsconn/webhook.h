#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/http_server.h"
#include "mewsconn/services.h"

namespace velmaro::mewsconn {

// Longest part of a webhook body that is logged.
inline constexpr std::size_t kWebhookLogBytes = 500;
// Largest webhook body taken; larger ones are answered 413.
inline constexpr std::size_t kMaxWebhookBytes = 1 << 20;

// What the intake uses, and nothing more: it runs on the I/O thread, so it
// never reads Mews and never waits for a run.
struct WebhookIntake {
  const std::string& secret;                  // mews_webhook_secret; empty: no Token asked for
  std::function<std::string()> enterpriseID;  // the hotel's as last read; empty while unknown
  WebhookQueue& queue;                        // the worker's

  static WebhookIntake Of(Services& s);
};

// POST "/webhook/mews". When `mews_webhook_secret` is set, the request must
// carry it as the query parameter "Token" (Mews puts the secret into the
// registered address); a mismatch is refused with 401 {"error": "invalid
// webhook token"} before the body is looked at. Collects the reservation IDs
// of the "ServiceOrderUpdated" events (each once, at most kWebhookBatch),
// adds them to the webhook queue (an id already waiting is not added again)
// and answers 200 {"status": "ok"} at once. 400 {"error": "invalid json"}
// for a body that is not a JSON object (null reads as {}), 413 {"error":
// "body too large"} beyond kMaxWebhookBytes. Refusals are
// logged once a minute per cause at most; the body is logged as one line.
// The route table lets only POST through.
common::Response handleMewsWebhook(const common::Request& request, const WebhookIntake& intake);

// Everything handleMewsWebhook does after the Token check, for a body that
// came another way (a hotel group's relay, which checked the Token): the
// same replies, log lines and queue.
common::Response IntakeWebhook(std::string_view body, const WebhookIntake& intake);

}  // namespace velmaro::mewsconn
