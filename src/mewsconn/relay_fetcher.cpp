/*
 * Polls a relay for messages on one thread and passes each body to IntakeWebhook. The thread loops
 * in run: it looks up the enterprise ID, makes one fetchOnce, records the result in failure_, then
 * fetches again at once or backs off. stop_ is shared with the HTTP client as its cancel flag, so
 * the destructor ends both the loop and a request under way by setting it. mu_ and wake_ serve the
 * pause, while failureMu_ guards the failure text that LastFailure copies out.
 */
#include "mewsconn/relay_fetcher.h"

#include <algorithm>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "config/relay_config.h"
#include "mewsconn/webhook.h"

#include <fmt/format.h>

namespace velmaro::mewsconn {

namespace {

using common::Json;

// A fetch waits at the relay at most 25 s; the exchange may take a little
// longer than that.
constexpr auto kFetchTimeout = std::chrono::seconds(35);
constexpr auto kFirstPause = std::chrono::seconds(1);
constexpr auto kLongestPause = std::chrono::seconds(30);

std::shared_ptr<std::atomic<bool>> newFlag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace

RelayFetcher::RelayFetcher(Services& s)
    : s_(s),
      stop_(newFlag()),
      client_(common::ClientOptions{
          .timeout = kFetchTimeout, .caFile = s.cfg.Mewsconn.WebhookRelay.CAFile, .cancel = stop_}) {
  // Started in the body, once every member is built, because run uses them from its first pass.
  thread_ = std::thread([this] { run(); });
}

RelayFetcher::~RelayFetcher() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that it cannot fall between the check and the wait in pause. The notify
    // would then be lost, and the join could last the rest of a pause.
    stop_->store(true);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> RelayFetcher::LastFailure() const {
  common::Locked lock(failureMu_);
  return failure_;
}

void RelayFetcher::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  wake_.wait_for(lock, d, [this] { return stop_->load(); });
}

void RelayFetcher::run() {
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstPause);
  while (!stop_->load()) {
    // Looked up on every pass, so an ID that becomes known later is picked up without a restart.
    const std::string id = KnownEnterprise(s_).ID;
    common::Result<void> done;
    if (id.empty()) {
      done = common::Fail("Mews has not named this hotel's EnterpriseId yet");
    } else if (!config::ValidEnterpriseID(id)) {
      // The ID becomes part of the URL path in fetchOnce, so one that does not pass the check
      // never gets there.
      done = common::Fail("the EnterpriseId Mews gives cannot be asked for at the relay");
    } else {
      done = fetchOnce(id);
    }
    // A fetch cut short by the destructor is neither recorded nor logged as a failure.
    if (stop_->load()) return;
    std::optional<std::string> before;
    {
      common::Locked lock(failureMu_);
      before = failure_;
      failure_ = done ? std::nullopt : std::optional<std::string>(done.error().message);
    }
    if (done) {
      if (before) common::LogLine("[mewsconn] Webhook relay reached again");
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstPause);
      // No pause here: the wait parameter of the next fetch paces an idle loop.
      continue;
    }
    if (!before) {
      common::Logf("[mewsconn] Webhook relay: {}; trying again (further failures are not logged until it works)",
                   done.error().message);
    }
    pause(wait);
    // Failures in a row pause 1, 2, 4, 8, 16 and then 30 s, as 32 is capped.
    wait = std::min<std::chrono::milliseconds>(wait * 2, kLongestPause);
  }
}

common::Result<void> RelayFetcher::fetchOnce(const std::string& enterpriseID) {
  const auto& relay = s_.cfg.Mewsconn.WebhookRelay;
  const std::string base = relay.Address + "/hotels/" + enterpriseID;
  const common::Headers key = {{"X-API-Key", relay.Key}};
  auto reply = common::SuccessfulReply(client_.Get(fmt::format("{}/events?wait={}", base, relay.WaitSeconds), key));
  if (!reply) return common::Wrap("fetch", reply.error());
  const auto answer = common::ReadJSONObject(reply->body);
  if (!answer) return common::Fail("fetch: the relay's answer is not a JSON object");
  const auto messages = answer->find("messages");
  if (messages == answer->end() || !messages->is_array()) return common::Fail("fetch: the answer lists no messages");
  Json tokens = Json::array();
  for (const auto& m : *messages) {
    if (!m.is_object()) continue;
    const std::string body = common::GetString(m, "body");
    const auto intake = IntakeWebhook(body, WebhookIntake::Of(s_));
    if (intake.status != 200) {
      common::Logf("[mewsconn] Webhook from the relay (sequence {}) not taken: {}", m.value("sequence", Json()).dump(),
                   common::EscapeForLog(intake.body));
    }
    if (auto token = common::GetString(m, "ack"); !token.empty()) tokens.push_back(std::move(token));
  }
  // An empty list is a success, so a quiet relay causes no back-off.
  if (tokens.empty()) return {};
  // After the intake: a message is acknowledged once its reservations are
  // queued (or it was refused for good).
  auto acked = common::SuccessfulReply(
      client_.Post(base + "/ack", "application/json", common::WriteJSON(Json{{"ack", std::move(tokens)}}), key));
  // The bodies were already taken in by now, so intake can see the same message twice.
  if (!acked) return common::Wrap("acknowledge", acked.error());
  return {};
}

}  // namespace velmaro::mewsconn
