#include "mewsconn/services.h"

#include <utility>

#include "common/log.h"
#include "mewsconn/guest.h"
#include "mewsconn/room_status.h"

namespace velmaro::mewsconn {

namespace {

// A decision stamp is kept this long: far longer than any one read of Mews
// (a few calls of at most 30 seconds each).
constexpr std::chrono::minutes kStampLifetime{30};

}  // namespace

bool DecisionStamps::MayDecide(const std::string& id, SteadyTime readStart) const {
  auto it = stamps_.find(id);
  return it == stamps_.end() || it->second <= readStart;
}

void DecisionStamps::Record(const std::string& id, SteadyTime readStart) {
  const SteadyTime expired = std::chrono::steady_clock::now() - kStampLifetime;
  std::erase_if(stamps_, [&](const auto& entry) { return entry.second < expired; });
  auto& stamp = stamps_[id];
  if (stamp < readStart) stamp = readStart;
}

std::unique_ptr<Services> NewServices(const config::Config& cfg) {
  auto s = std::make_unique<Services>();
  s->cfg = cfg;
  s->mews = std::make_unique<MewsClient>(cfg);
  s->hotelName = s->mews->GetHotelName();
  s->state = std::make_unique<SyncedState>(cfg.SyncedStateFile());
  s->state->loadFromDisk();
  {
    std::lock_guard lock(*s->state);
    common::Logf("[mewsconn] Loaded {} synced reservations from state file", s->state->Len());
  }
  s->forwards = std::make_unique<common::HttpClient>(ForwardClientOptions());
  s->webhookTasks = std::make_unique<TaskPool>("[mewsconn] Webhook", kWebhookWorkers, kWebhookQueueLimit);
  return s;
}

common::Response writeJSON(int status, const common::Json& value) { return common::Response::JSON(status, value); }

common::Response errorReply(int status, std::string_view message) {
  return writeJSON(status, common::Json{{"error", message}});
}

BackgroundReconciler::BackgroundReconciler(Services& services, std::chrono::seconds interval)
    : services_(services), interval_(interval), thread_([this] { run(); }) {}

BackgroundReconciler::~BackgroundReconciler() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void BackgroundReconciler::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
    lock.unlock();
    auto outcome = Reconcile(services_);
    if (!outcome) {
      common::Logf("[mewsconn] Background reconciliation failed: {}", outcome.error().message);
    } else if (!outcome->Quiet()) {
      common::Logf(
          "[mewsconn] Background reconciliation: {} check-ins, {} changes, {} check-outs forwarded, {} forwards "
          "failed{}",
          outcome->checkins, outcome->changes, outcome->checkouts, outcome->failed,
          outcome->customersMissing ? ", customers unreadable" : "");
    }
    lock.lock();
  }
}

}  // namespace velmaro::mewsconn
