#include "mewsconn/webhook.h"

#include <chrono>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "common/log.h"
#include "common/route_wrappers.h"
#include "mewsconn/guest.h"

namespace velmaro::mewsconn {

namespace {

using common::GetString;
using common::Json;

constexpr std::string_view kServiceOrderUpdated = "ServiceOrderUpdated";

// The reservation IDs of the "ServiceOrderUpdated" events, in event order,
// duplicates kept; one log line per event.
std::vector<std::string> updatedReservations(const Json& body) {
  std::vector<std::string> ids;
  for (const Json* event : ObjectsOf(body, "Events")) {
    const std::string discriminator = GetString(*event, "Discriminator");
    std::string id;
    if (auto value = event->find("Value"); value != event->end()) id = GetString(*value, "Id");
    if (discriminator == kServiceOrderUpdated && !id.empty()) {
      common::Logf("[mewsconn] ServiceOrderUpdated for reservation {}", id);
      ids.push_back(std::move(id));
    } else {
      common::Logf("[mewsconn] Ignoring event type: {}", discriminator);
    }
  }
  return ids;
}

}  // namespace

common::Response handleMewsWebhook(const common::Request& request, Services& s) {
  const std::string& secret = s.cfg.Mewsconn.MewsWebhookSecret;
  if (!secret.empty() && !common::KeyMatches(request.Query("Token").value_or(""), secret)) {
    return errorReply(401, "invalid webhook token");
  }

  auto body = common::ReadJSONObject(request.body);
  if (!body) {
    common::Logf("[mewsconn] Webhook error parsing JSON: {}", request.body.empty() ? "EOF" : "not a JSON object");
    return errorReply(400, "invalid json");
  }

  std::string_view shown = request.body;
  if (shown.size() > kWebhookLogBytes) shown = shown.substr(0, kWebhookLogBytes);
  common::Logf("[mewsconn] Received Mews webhook: {}", shown);

  auto ids = updatedReservations(*body);
  if (!ids.empty()) {
    const std::size_t count = ids.size();
    if (!s.webhookTasks->Submit([&s, ids = std::move(ids)] { processWebhookReservations(s, ids); })) {
      common::Logf("[mewsconn] Webhook queue full: {} reservation updates left to the next reconciliation", count);
    }
  }
  return writeJSON(200, Json{{"status", "ok"}});
}

void processWebhookReservations(Services& s, const std::vector<std::string>& reservationIDs) {
  common::Logf("[mewsconn] Processing {} reservation updates", reservationIDs.size());
  const SteadyTime readStart = std::chrono::steady_clock::now();

  auto answer = s.mews->GetReservations("", "", {}, reservationIDs);
  if (!answer) {
    common::Logf("[mewsconn] Error fetching reservations: {}", answer.error().message);
    return;
  }
  const auto reservations = ObjectsOf(*answer, "Reservations");

  std::set<std::string> customerIDs;
  std::set<std::string> resourceIDs;
  for (const Json* r : reservations) {
    if (auto id = CustomerIDOf(*r); !id.empty()) customerIDs.insert(std::move(id));
    if (auto id = GetString(*r, "AssignedResourceId"); !id.empty()) resourceIDs.insert(std::move(id));
  }
  ObjectsByID customers;
  bool customersMissing = false;
  if (!customerIDs.empty()) {
    auto got = s.mews->GetCustomers({customerIDs.begin(), customerIDs.end()});
    if (got) {
      customers = IndexByID(*got, "Customers");
    } else {
      common::Logf("[mewsconn] Error fetching customers: {}", got.error().message);
      customersMissing = true;
    }
  }
  ObjectsByID resources;
  if (!resourceIDs.empty()) {
    auto got = s.mews->GetResources({resourceIDs.begin(), resourceIDs.end()});
    if (got) {
      resources = IndexByID(*got, "Resources");
    } else {
      common::Logf("[mewsconn] Error fetching resources: {}", got.error().message);
    }
  }

  std::vector<guestInfo> checkouts;
  std::vector<guestInfo> checkins;
  {
    std::lock_guard lock(*s.state);
    bool changed = false;
    for (const Json* r : reservations) {
      guestInfo guest = extractGuestInfo(*r, customers, resources);
      const bool started = guest.State == "Started";
      if (started) {
        common::Logf("[mewsconn] Guest checked in: {}, Room: {}, Checkout: {}, Language: {}", guest.GuestName,
                     guest.RoomNumber, guest.CheckoutDate, guest.Language);
      } else if (guest.State == "Processed") {
        common::Logf("[mewsconn] Guest checked out: Room {}", guest.RoomNumber);
      } else {
        continue;
      }
      if (!s.stamps.MayDecide(guest.ReservationID, readStart)) {
        common::Logf("[mewsconn] Reservation {} was updated meanwhile; not forwarded again", guest.ReservationID);
        continue;
      }
      const std::string id = guest.ReservationID;
      if (started) {
        if (customersMissing && !CustomerIDOf(*r).empty()) {
          common::Logf("[mewsconn] Check-in for room {} waits for the next reconciliation: customers could not be read",
                       guest.RoomNumber);
          continue;
        }
        auto customer = customers.find(CustomerIDOf(*r));
        auto room = resources.find(guest.ResourceID);
        TrackedProps props = TrackedPropsOf(*r, customer == customers.end() ? nullptr : &customer->second,
                                            room == resources.end() ? std::string() : GetString(room->second, "Name"));
        // A moved guest's old room is cleared first, or its TV keeps greeting them.
        if (const TrackedProps* stored = s.state->Find(id); stored != nullptr && !stored->RoomNumber.empty() &&
                                                            !props.RoomNumber.empty() &&
                                                            stored->RoomNumber != props.RoomNumber) {
          guestInfo moved;
          moved.ReservationID = id;
          moved.RoomNumber = stored->RoomNumber;
          checkouts.push_back(std::move(moved));
        }
        s.state->Put(id, std::move(props));
        changed = true;
        checkins.push_back(std::move(guest));
      } else {
        if (s.state->Find(id) != nullptr) {
          s.state->Delete(id);
          changed = true;
        }
        checkouts.push_back(std::move(guest));
      }
      s.stamps.Record(id, readStart);
    }
    if (changed) s.state->Save();
  }

  // Check-outs first: a room handed from one guest to the next in one update
  // must end with the new guest, not be cleared after their check-in.
  for (const auto& guest : checkouts) triggerGuestCheckout(s.cfg, *s.forwards, guest);
  for (const auto& guest : checkins) triggerGuestServices(s.cfg, *s.forwards, guest);
}

}  // namespace velmaro::mewsconn
