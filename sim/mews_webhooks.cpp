// The webhook sender: General webhooks of this hotel and of another one using
// the same integration, integration webhooks, and their deliveries (held
// ones released, re-sends posted from a thread of their own).
#include <algorithm>
#include <utility>

#include "mews_sim_impl.h"

namespace velmaro::sim {

using namespace mews;

std::string MewsSimulator::Impl::webhookURLLocked() const {
  std::string url = options.webhookURL;
  if (!options.webhookSecret.empty() && !url.empty()) {
    url += (url.find('?') == std::string::npos ? "?Token=" : "&Token=") +
           common::FormEncode({{"", options.webhookSecret}}).substr(1);
  }
  return url;
}

// The message for `events` from a hotel's integration, with unrelated and
// repeated events when asked.
Json MewsSimulator::Impl::messageLocked(Json events, const std::string& enterprise,
                                        const std::string& integration) const {
  if (extraEvents) {
    Json mixed = Json::array({event("CustomerUpdated", NewID())});
    for (const auto& e : events) mixed.push_back(e);
    mixed.push_back(event("ResourceUpdated", NewID()));
    for (const auto& e : events) {
      if (common::GetString(e, "Discriminator") == "ServiceOrderUpdated") mixed.push_back(e);
    }
    events = std::move(mixed);
  }
  return Json{{"EnterpriseId", enterprise}, {"IntegrationId", integration}, {"Events", std::move(events)}};
}

// The connector's status, 0 when it could not be reached or there is no address.
int MewsSimulator::Impl::post(const Webhook& hook) {
  if (hook.url.empty()) return 0;
  auto reply = webhookClient->Post(hook.url, "application/json", common::WriteJSON(hook.body));
  return reply ? static_cast<int>(reply->status) : 0;
}

void MewsSimulator::Impl::scheduleResendLocked(const Webhook& hook) {
  if (!resendDelay || !resending || hook.url.empty()) return;
  pendingResends.emplace(std::chrono::steady_clock::now() + *resendDelay,
                         Webhook{.url = hook.url, .body = hook.body, .resent = true});
  resendWake.notify_all();
}

// Posts a message (outside the lock) and records the delivery.
MewsSimulator::Webhook MewsSimulator::Impl::deliver(Webhook hook) {
  hook.status = post(hook);
  std::lock_guard lock(mu);
  webhooks.push_back(hook);
  scheduleResendLocked(hook);
  return hook;
}

// Integration webhooks: Data for `action` as Mews documents it.
Json MewsSimulator::Impl::integrationDataLocked(const std::string& action) const {
  const Json integration{{"Id", integrationId}, {"Name", "Velmaro"}};
  if (action == "IntegrationCreated") {
    return Json{{"Enterprise", {{"Id", enterpriseId}, {"Name", options.hotelName}}},
                {"Service", {{"Id", serviceId}, {"Name", services.at(serviceId)}}},
                {"Requestor", nullptr},
                {"AccessToken", NewAccessToken(integrationId)},
                {"CreatedUtc", common::NowUTC()},
                {"IsEnabled", true},
                {"Integration", integration}};
  }
  if (action == "IntegrationApiKeyCreated") {
    return Json{{"Integration", integration}, {"ApiKey", NewAccessToken(integrationId)}};
  }
  if (action == "IntegrationDeleted") return Json{{"DeletedUtc", common::NowUTC()}, {"Integration", integration}};
  return Json{{"Integration", integration}};
}

// Sends a General webhook with `events` from this hotel or the other one.
MewsSimulator::Webhook MewsSimulator::Impl::send(Json events, bool foreign) {
  return sendMessage([&] {
    return foreign ? messageLocked(std::move(events), foreignEnterpriseId, foreignIntegrationId)
                   : messageLocked(std::move(events), enterpriseId, integrationId);
  });
}

// Sends (or drops, or holds) the message `buildLocked` makes under the lock.
MewsSimulator::Webhook MewsSimulator::Impl::sendMessage(const std::function<Json()>& buildLocked) {
  Webhook hook;
  {
    std::lock_guard lock(mu);
    hook.url = webhookURLLocked();
    hook.body = buildLocked();
    hook.dropped = dropWebhookLocked();
    hook.held = !hook.dropped && holding;
    if (hook.dropped || hook.held) {
      webhooks.push_back(hook);
      // A dropped message is one Mews failed to deliver: it tries again.
      if (hook.dropped) scheduleResendLocked(hook);
      if (hook.held) heldMessages.push_back(hook);
      return hook;
    }
  }
  return deliver(std::move(hook));
}

std::vector<MewsSimulator::Webhook> MewsSimulator::Impl::release(bool reverse) {
  std::vector<Webhook> batch;
  {
    std::lock_guard lock(mu);
    holding = false;
    batch.swap(heldMessages);
  }
  if (reverse) std::reverse(batch.begin(), batch.end());
  std::vector<Webhook> delivered;
  for (auto& hook : batch) {
    hook.held = false;
    delivered.push_back(deliver(std::move(hook)));
  }
  return delivered;
}

void MewsSimulator::Impl::resendLoop() {
  std::unique_lock lock(mu);
  while (!resendStop) {
    if (pendingResends.empty()) {
      resendWake.wait(lock);
      continue;
    }
    auto next = pendingResends.begin();
    // A copy: the entry may be gone when the wait ends.
    const SteadyTime due = next->first;
    if (std::chrono::steady_clock::now() < due) {
      resendWake.wait_until(lock, due);
      continue;
    }
    Webhook hook = std::move(next->second);
    pendingResends.erase(next);
    lock.unlock();
    hook.status = post(hook);
    lock.lock();
    webhooks.push_back(std::move(hook));
  }
}

// Both with the serving lock held.
void MewsSimulator::Impl::startResenderLocked() {
  if (resender.joinable()) return;
  {
    std::lock_guard lock(mu);
    resendStop = false;
    resending = true;
  }
  resender = std::thread([this] { resendLoop(); });
}

void MewsSimulator::Impl::stopResenderLocked() {
  {
    std::lock_guard lock(mu);
    resendStop = true;
    resending = false;
    pendingResends.clear();
  }
  resendWake.notify_all();
  if (resender.joinable()) resender.join();
}

Json MewsSimulator::Impl::event(std::string_view discriminator, const std::string& id) {
  return Json{{"Discriminator", discriminator}, {"Value", {{"Id", id}}}};
}

void MewsSimulator::SetWebhookTarget(std::string url, std::string secret) {
  std::lock_guard lock(impl_->mu);
  impl_->options.webhookURL = std::move(url);
  impl_->options.webhookSecret = std::move(secret);
}

MewsSimulator::Webhook MewsSimulator::NotifyReservations(const std::vector<std::string>& reservationIds) {
  Json events = Json::array();
  for (const auto& id : reservationIds) events.push_back(Impl::event("ServiceOrderUpdated", id));
  return impl_->send(std::move(events));
}

MewsSimulator::Webhook MewsSimulator::SendForeignWebhook(const std::vector<std::string>& reservationIds) {
  Json events = Json::array();
  for (const auto& id : reservationIds) events.push_back(Impl::event("ServiceOrderUpdated", id));
  return impl_->send(std::move(events), /*foreign=*/true);
}

MewsSimulator::Webhook MewsSimulator::SendIntegrationWebhook(std::string action, Json data) {
  return impl_->sendMessage([&] {
    Json payload = impl_->integrationDataLocked(action);
    if (data.is_object()) {
      for (auto& [key, value] : data.items()) payload[key] = value;
    } else if (!data.is_null()) {
      payload = data;
    }
    return Json{{"Action", action}, {"Data", std::move(payload)}};
  });
}

std::vector<MewsSimulator::Webhook> MewsSimulator::Webhooks() const {
  std::lock_guard lock(impl_->mu);
  return impl_->webhooks;
}
}  // namespace velmaro::sim
