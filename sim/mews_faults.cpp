// Scripted faults: answers that fail (500, 429, 408, garbage, null, slow),
// listings that come back empty or partial, the per-token rate limit, and the
// webhooks' misbehaviour (dropped, re-sent, held and re-ordered, mixed with
// unrelated events, ServiceOrderUpdated for customer edits).
#include <algorithm>
#include <iterator>
#include <utility>

#include "mews_sim_impl.h"

namespace velmaro::sim {
namespace {

using namespace mews;

constexpr std::string_view kListings[] = {kReservationsOperation,      "customers/getAll",
                                          "resources/getAll",          "services/getAll",
                                          "resourceCategories/getAll", "resourceCategoryAssignments/getAll",
                                          "companionships/getAll"};

bool IsListing(const std::string& operation) {
  return std::find(std::begin(kListings), std::end(kListings), operation) != std::end(kListings);
}

// "Limitation.Count" as asked for; 0 when it is missing or not a number.
int64_t RequestedCount(const Json& body) {
  auto it = body.find("Limitation");
  if (it == body.end() || !it->is_object()) return 0;
  auto count = it->find("Count");
  return count != it->end() && count->is_number_integer() ? count->get<int64_t>() : 0;
}

// Whether a fault concerns this request at all, before its skip and count.
bool Matches(const MewsSimulator::FaultSpec& rule, const std::string& operation, const Json& body) {
  using Fault = MewsSimulator::Fault;
  switch (rule.fault) {
    case Fault::None:
    case Fault::DropWebhooks:
      return false;
    case Fault::EmptyListing:
    case Fault::PartialListing:
      if (rule.listingOnly && common::GetArray(body, "ReservationIds") != nullptr) return false;
      return operation == (rule.operation.empty() ? kReservationsOperation : std::string_view(rule.operation));
    case Fault::RequestTimeout:
      if (!IsListing(operation) || (rule.maxCount > 0 && RequestedCount(body) <= rule.maxCount)) return false;
      break;
    case Fault::Status500:
    case Fault::RateLimited:
    case Fault::Slow:
    case Fault::Garbage:
    case Fault::JSONNull:
      break;
  }
  return rule.operation.empty() || rule.operation == operation;
}

// A listing's answer with every list in it emptied and no cursor.
void EmptyLists(Json& answer) {
  for (auto item : answer.items()) {
    if (item.value().is_array()) item.value() = Json::array();
  }
  answer["Cursor"] = nullptr;
}

// A listing's answer with every other item of its lists left out (the
// second, the fourth, ...) and no cursor, as if it were the last page.
void HalveLists(Json& answer) {
  for (auto item : answer.items()) {
    if (!item.value().is_array()) continue;
    Json kept = Json::array();
    for (std::size_t i = 0; i < item.value().size(); i += 2) kept.push_back(std::move(item.value()[i]));
    item.value() = std::move(kept);
  }
  answer["Cursor"] = nullptr;
}

}  // namespace

using namespace mews;

// Counts one matching request (or webhook) against the fault's skip and
// count; whether the fault applies to it.
bool MewsSimulator::Impl::take(ActiveFault& f) {
  const int n = f.seen++;
  return n >= f.rule.skip && (f.rule.count < 0 || n - f.rule.skip < f.rule.count);
}

// The fault for this request, if any. Every fault that matches counts it.
std::optional<MewsSimulator::FaultSpec> MewsSimulator::Impl::faultForLocked(const std::string& operation,
                                                                            const Json& body) {
  std::optional<FaultSpec> chosen;
  for (auto& f : faults) {
    if (Matches(f.rule, operation, body) && take(f) && !chosen) chosen = f.rule;
  }
  return chosen;
}

// Whether to drop the next webhook message; counts it.
bool MewsSimulator::Impl::dropWebhookLocked() {
  bool drop = false;
  for (auto& f : faults) {
    if (f.rule.fault == Fault::DropWebhooks && take(f)) drop = true;
  }
  return drop;
}

// Counts the request against its token's window; when the window is full,
// the whole seconds until a place frees up (the request is not counted).
std::optional<int64_t> MewsSimulator::Impl::rateLimitLocked(const std::string& token) {
  if (rateLimit <= 0) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  auto& times = accepted[token];
  while (!times.empty() && times.front() + rateWindow <= now) times.pop_front();
  if (std::cmp_less(times.size(), rateLimit)) {
    times.push_back(now);
    return std::nullopt;
  }
  const auto frees = times[times.size() - static_cast<std::size_t>(rateLimit)] + rateWindow;
  const auto wait = std::chrono::ceil<std::chrono::seconds>(frees - now).count();
  return std::max<int64_t>(1, wait);
}

std::optional<Response> MewsSimulator::Impl::faultAnswer(const FaultSpec& fault) {
  switch (fault.fault) {
    case Fault::Slow: {
      std::unique_lock lock(mu);
      wake.wait_for(lock, fault.delay, [&] { return interrupt; });
      return std::nullopt;
    }
    case Fault::Status500:
      return MewsError(500, "Internal server error.");
    case Fault::RateLimited: {
      Response r = MewsError(429, "Too many requests.");
      r.SetHeader("Retry-After", std::to_string(fault.retryAfterSeconds));
      return r;
    }
    case Fault::Garbage:
      return Response::Text(200, "<html><body>Service Unavailable</body></html>", "application/json");
    case Fault::JSONNull:
      return Response::Text(200, "null", "application/json; charset=utf-8");
    case Fault::RequestTimeout:
      return MewsError(408, "Request timeout. Use a shorter time interval or a smaller Limitation.Count.");
    case Fault::EmptyListing:
    case Fault::PartialListing:
    case Fault::None:
    case Fault::DropWebhooks:
      break;
  }
  return std::nullopt;
}

void MewsSimulator::Impl::damageListing(const FaultSpec& fault, Json& answer) {
  if (fault.fault == Fault::EmptyListing) EmptyLists(answer);
  if (fault.fault == Fault::PartialListing) HalveLists(answer);
}

void MewsSimulator::AddFault(FaultSpec fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back({std::move(fault), 0});
}

void MewsSimulator::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void MewsSimulator::SetRateLimit(int requests, std::chrono::milliseconds window) {
  std::lock_guard lock(impl_->mu);
  impl_->rateLimit = requests;
  impl_->rateWindow = window;
  impl_->accepted.clear();
}

void MewsSimulator::SetServiceOrderUpdatedOnCustomerEdit(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->serviceOrderOnCustomerEdit = on;
}

void MewsSimulator::SetWebhookResend(std::optional<std::chrono::milliseconds> delay) {
  const auto held = impl_->serving.Hold();
  {
    std::lock_guard data(impl_->mu);
    impl_->resendDelay = delay;
  }
  if (delay) {
    impl_->startResenderLocked();
  } else {
    impl_->stopResenderLocked();
  }
}

void MewsSimulator::SetExtraEvents(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->extraEvents = on;
}

void MewsSimulator::HoldWebhooks() {
  std::lock_guard lock(impl_->mu);
  impl_->holding = true;
}

std::vector<MewsSimulator::Webhook> MewsSimulator::ReleaseWebhooks(bool reverse) { return impl_->release(reverse); }
}  // namespace velmaro::sim
