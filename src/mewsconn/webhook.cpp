#include "mewsconn/webhook.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "common/log.h"
#include "common/route_wrappers.h"
#include "common/text.h"
#include "mewsconn/mews_records.h"

#include <fmt/format.h>

namespace velmaro::mewsconn {

namespace {

using common::Json;

// The reservation IDs of the "ServiceOrderUpdated" events, in event order,
// each once, at most kWebhookBatch of them; one log line per event. An id
// longer than any Mews id is not taken.
std::vector<std::string> updatedReservations(const mews::WebhookMessage& message) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  std::size_t skipped = 0;
  for (const mews::WebhookEvent& event : message.events) {
    const std::string& discriminator = event.discriminator;
    std::string id = event.id;
    if (discriminator == mews::kServiceOrderUpdated && !id.empty() && id.size() <= kMaxReservationIDBytes) {
      if (seen.contains(id)) continue;
      if (ids.size() == kWebhookBatch) {
        ++skipped;
        continue;
      }
      common::Logf("[mewsconn] ServiceOrderUpdated for reservation {}", common::EscapeForLog(id));
      seen.insert(id);
      ids.push_back(std::move(id));
    } else {
      common::Logf("[mewsconn] Ignoring event type: {}", common::EscapeForLog(discriminator));
    }
  }
  if (skipped > 0) {
    common::Logf("[mewsconn] Webhook named more than {} reservations: {} left to the next reconciliation",
                 kWebhookBatch, skipped);
  }
  return ids;
}

// One line per cause a minute at most: a flood of refused posts must not
// flood the log.
class RefusalLog {
 public:
  void Log(std::string_view cause, std::string_view line) {
    const auto now = std::chrono::steady_clock::now();
    {
      common::Locked lock(mu_);
      auto [it, fresh] = last_.try_emplace(std::string(cause), now);
      if (!fresh) {
        if (now - it->second < std::chrono::minutes(1)) return;
        it->second = now;
      }
    }
    common::LogLine(line);
  }

 private:
  common::Mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_ GUARDED_BY(mu_);
};

RefusalLog& refusals() {
  static RefusalLog log;
  return log;
}

// True for a key whose value is a credential: "AccessToken", "ClientToken",
// "ApiKey", "Secret", "Password" and the like, in any case.
bool secretKey(std::string_view key) {
  const std::string lower = common::ToLowerASCII(key);
  for (std::string_view word : {"token", "key", "secret", "password"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// A copy with every text value under a credential's key masked; `masked`
// tells whether there was any.
Json masked(const Json& value, bool& any, int depth = 0) {
  if (depth > 64) return Json("***");
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, inner] : value.items()) {
      if (secretKey(key) && !inner.is_object() && !inner.is_array() && !inner.is_null()) {
        out[key] = "***";
        any = true;
      } else {
        out[key] = masked(inner, any, depth + 1);
      }
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& inner : value) out.push_back(masked(inner, any, depth + 1));
    return out;
  }
  return value;
}

// The body as one log line: credentials masked (Mews's integration webhooks
// carry access tokens), the webhook secret masked should a sender put it
// into the body, cut to kWebhookLogBytes, control characters escaped (no
// forged lines).
std::string loggedBody(std::string_view text, const Json& body, const std::string& secret) {
  bool any = false;
  const Json clean = masked(body, any);
  std::string shown = any ? common::WriteJSON(clean) : std::string(text);
  if (!shown.empty() && shown.back() == '\n' && any) shown.pop_back();
  if (!secret.empty()) {
    for (auto at = shown.find(secret); at != std::string::npos; at = shown.find(secret, at + 3)) {
      shown.replace(at, secret.size(), "***");
    }
  }
  if (shown.size() > kWebhookLogBytes) shown.resize(kWebhookLogBytes);
  return common::EscapeForLog(shown);
}

// Mews's older integration webhooks ({"Action", "Data"}) tell of the
// integration itself; one of them hands over a new access token, which the
// operator has to put into the configuration. Logged by action only.
void integrationWebhook(const std::string& action) {
  common::Logf("[mewsconn] Received Mews integration webhook: {}", common::EscapeForLog(action));
  if (action == "IntegrationApiKeyCreated" || action == "IntegrationCreated") {
    common::LogLine(
        "[mewsconn] Mews issued an access token for this integration: if it is new, set mewsconn.mews_access_token "
        "to it (Mews shows it in the integration's settings) and restart");
  }
}

}  // namespace

WebhookIntake WebhookIntake::Of(Services& s) {
  return WebhookIntake{.secret = s.cfg.Mewsconn.MewsWebhookSecret,
                       .enterpriseID =
                           [&s] {
                             common::Locked lock(s.enterpriseMu);
                             return s.enterprise.ID;
                           },
                       .queue = *s.webhookQueue};
}

common::Response handleMewsWebhook(const common::Request& request, const WebhookIntake& intake) {
  const std::string& secret = intake.secret;
  if (!secret.empty() && !common::KeyMatches(request.Query("Token").value_or(""), secret)) {
    refusals().Log("token",
                   "[mewsconn] Webhook refused: missing or wrong Token (further refusals of the minute "
                   "are not logged)");
    return errorReply(401, "invalid webhook token");
  }

  return IntakeWebhook(request.body, intake);
}

common::Response IntakeWebhook(std::string_view text, const WebhookIntake& intake) {
  const std::string& secret = intake.secret;
  // Mews's messages are a few kilobytes; a larger body is not parsed (the
  // parse is what would cost memory).
  if (text.size() > kMaxWebhookBytes) {
    refusals().Log("size", fmt::format("[mewsconn] Webhook refused: body of {} bytes (at most {})", text.size(),
                                       kMaxWebhookBytes));
    return errorReply(413, "body too large");
  }
  auto body = common::ReadJSONObject(text);
  if (!body) {
    refusals().Log(
        "json", fmt::format("[mewsconn] Webhook error parsing JSON: {}", text.empty() ? "EOF" : "not a JSON object"));
    return errorReply(400, "invalid json");
  }

  const mews::WebhookMessage message = mews::ReadWebhookMessage(*body);
  if (message.Integration()) {
    integrationWebhook(message.action);
    return writeJSON(200, Json{{"status", "ok"}});
  }
  common::Logf("[mewsconn] Received Mews webhook: {}", loggedBody(text, *body, secret));

  // One address serves every hotel of the integration: another hotel's
  // message is none of this one's business (and no Mews read).
  if (const std::string& sender = message.enterpriseId; !sender.empty()) {
    const std::string ours = intake.enterpriseID();
    if (!ours.empty() && sender != ours) {
      common::Logf("[mewsconn] Ignoring webhook of another hotel (EnterpriseId {})", common::EscapeForLog(sender));
      return writeJSON(200, Json{{"status", "ok"}});
    }
  }

  auto ids = updatedReservations(message);
  if (!ids.empty()) {
    const auto added = intake.queue.Add(ids);
    if (added.waiting > 0) {
      common::Logf("[mewsconn] {} of {} reservation updates already waiting", added.waiting, ids.size());
    }
    if (added.refused > 0) {
      refusals().Log("queue", fmt::format("[mewsconn] Webhook queue full: {} reservation updates left to the next "
                                          "reconciliation",
                                          added.refused));
    }
  }
  return writeJSON(200, Json{{"status", "ok"}});
}

}  // namespace velmaro::mewsconn
