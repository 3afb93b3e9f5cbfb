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
#include "mewsconn/guest.h"
#include "mewsconn/sync.h"

#include <fmt/format.h>

namespace velmaro::mewsconn {

namespace {

using common::GetString;
using common::Json;

constexpr std::string_view kServiceOrderUpdated = "ServiceOrderUpdated";
constexpr std::string_view kCheckedIn = "Started";
constexpr std::string_view kCheckedOut = "Processed";

// The reservation IDs of the "ServiceOrderUpdated" events, in event order,
// each once, at most kWebhookBatch of them; one log line per event. An id
// longer than any Mews id is not taken.
std::vector<std::string> updatedReservations(const Json& body) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  std::size_t skipped = 0;
  for (const Json* event : ObjectsOf(body, "Events")) {
    const std::string discriminator = GetString(*event, "Discriminator");
    std::string id;
    if (auto value = event->find("Value"); value != event->end()) id = GetString(*value, "Id");
    if (discriminator == kServiceOrderUpdated && !id.empty() && id.size() <= kMaxReservationIDBytes) {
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
      std::lock_guard lock(mu_);
      auto [it, fresh] = last_.try_emplace(std::string(cause), now);
      if (!fresh) {
        if (now - it->second < std::chrono::minutes(1)) return;
        it->second = now;
      }
    }
    common::LogLine(line);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_;
};

RefusalLog& refusals() {
  static RefusalLog log;
  return log;
}

// The body as one log line: cut to kWebhookLogBytes, control characters
// escaped (no forged lines), and the webhook secret masked should a sender
// put it into the body.
std::string loggedBody(std::string_view body, const std::string& secret) {
  std::string shown(body.substr(0, std::min(body.size(), kWebhookLogBytes)));
  if (!secret.empty()) {
    for (auto at = shown.find(secret); at != std::string::npos; at = shown.find(secret, at + 3)) {
      shown.replace(at, secret.size(), "***");
    }
  }
  return common::EscapeForLog(shown);
}

}  // namespace

common::Response handleMewsWebhook(const common::Request& request, Services& s) {
  const std::string& secret = s.cfg.Mewsconn.MewsWebhookSecret;
  if (!secret.empty() && !common::KeyMatches(request.Query("Token").value_or(""), secret)) {
    refusals().Log("token",
                   "[mewsconn] Webhook refused: missing or wrong Token (further refusals of the minute "
                   "are not logged)");
    return errorReply(401, "invalid webhook token");
  }

  // Mews's messages are a few kilobytes; a larger body is not parsed (the
  // parse is what would cost memory).
  if (request.body.size() > kMaxWebhookBytes) {
    refusals().Log("size", fmt::format("[mewsconn] Webhook refused: body of {} bytes (at most {})",
                                       request.body.size(), kMaxWebhookBytes));
    return errorReply(413, "body too large");
  }
  auto body = common::ReadJSONObject(request.body);
  if (!body) {
    refusals().Log("json", fmt::format("[mewsconn] Webhook error parsing JSON: {}",
                                       request.body.empty() ? "EOF" : "not a JSON object"));
    return errorReply(400, "invalid json");
  }

  common::Logf("[mewsconn] Received Mews webhook: {}", loggedBody(request.body, secret));

  auto ids = updatedReservations(*body);
  if (!ids.empty()) {
    const auto added = s.webhookQueue->Add(ids);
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

void processWebhookReservations(Services& s, const std::vector<std::string>& reservationIDs) {
  std::lock_guard run(s.syncMu);
  common::Logf("[mewsconn] Processing {} reservation updates", reservationIDs.size());

  auto answer = s.mews->GetReservations("", "", {}, reservationIDs);
  if (!answer) {
    common::Logf("[mewsconn] Error fetching reservations: {}", answer.error().message);
    return;
  }
  auto& listed = (*answer)["Reservations"];
  ObjectsByID resources;
  bool resourcesFailed = false;
  // Only checked-in stays need their room and guest.
  auto readRooms = [&] {
    std::set<std::string> ids;
    for (const Json* r : ObjectsOf(*answer, "Reservations")) {
      auto id = GetString(*r, "AssignedResourceId");
      if (GetString(*r, "State") == kCheckedIn && !id.empty() && !resources.contains(id)) ids.insert(std::move(id));
    }
    if (ids.empty() || resourcesFailed) return;
    if (auto got = s.mews->GetResources({ids.begin(), ids.end()}); got) {
      resources.merge(IndexByID(*got, "Resources"));
    } else {
      common::Logf("[mewsconn] Error fetching resources: {}", got.error().message);
      resourcesFailed = true;
    }
  };
  readRooms();

  // The guests the connector tracks in those rooms are read too, so a room
  // handed from one guest to the next is decided on both, whichever webhook
  // came first or got lost.
  std::set<std::string> roomNames;
  for (const Json* r : ObjectsOf(*answer, "Reservations")) {
    if (GetString(*r, "State") != kCheckedIn) continue;
    auto room = resources.find(GetString(*r, "AssignedResourceId"));
    if (room != resources.end()) roomNames.insert(GetString(room->second, "Name"));
  }
  std::vector<std::string> neighbours;
  {
    const std::set<std::string> named(reservationIDs.begin(), reservationIDs.end());
    std::lock_guard lock(*s.state);
    for (const auto& [id, props] : s.state->Entries()) {
      if (!named.contains(id) && roomNames.contains(props.RoomNumber)) neighbours.push_back(id);
    }
  }
  if (!neighbours.empty()) {
    auto more = s.mews->GetReservations("", "", {}, neighbours);
    if (!more) {
      common::Logf("[mewsconn] Error fetching reservations: {}", more.error().message);
    } else if (listed.is_array()) {
      for (auto& r : (*more)["Reservations"]) listed.push_back(std::move(r));
      readRooms();
    }
  }
  const auto reservations = ObjectsOf(*answer, "Reservations");

  std::set<std::string> customerIDs;
  for (const Json* r : reservations) {
    if (GetString(*r, "State") != kCheckedIn) continue;
    if (auto id = CustomerIDOf(*r); !id.empty()) customerIDs.insert(std::move(id));
  }
  ObjectsByID customers;
  if (!customerIDs.empty()) {
    if (auto got = s.mews->GetCustomers({customerIDs.begin(), customerIDs.end()}); got) {
      customers = IndexByID(*got, "Customers");
    } else {
      common::Logf("[mewsconn] Error fetching customers: {}", got.error().message);
    }
  }

  SyncInput in;
  in.now = std::chrono::steady_clock::now();
  for (const Json* r : reservations) {
    auto guest = ReadGuest(*r, customers, resources);
    if (!guest) {
      const std::string id = GetString(*r, "Id");
      if (id.empty()) continue;
      common::Logf("[mewsconn] Reservation {} could not be read whole (room or guest missing); left to the next run",
                   id);
      in.incomplete.insert(id);
      continue;
    }
    if (guest->State == kCheckedIn) {
      common::Logf("[mewsconn] Guest checked in: {}, Room: {}, Checkout: {}, Language: {}", guest->GuestName,
                   guest->RoomNumber, guest->CheckoutDate, guest->Language);
    } else if (guest->State == kCheckedOut) {
      common::Logf("[mewsconn] Guest checked out: Room {}", guest->RoomNumber);
    }
    in.stays.push_back(std::move(*guest));
  }

  const auto tv = ReadTVView(s);
  SyncPlan plan;
  {
    std::lock_guard lock(*s.state);
    plan = PlanSync(in, s.state->Entries(), tv ? &*tv : nullptr, s.refused);
  }
  for (const auto& id : plan.unchanged) {
    common::Logf("[mewsconn] Reservation {} unchanged; nothing forwarded", id);
  }
  CarryOut(s, plan, in.now);
}

}  // namespace velmaro::mewsconn
