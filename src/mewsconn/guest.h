#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/http_client.h"
#include "common/json.h"
#include "config/config.h"
#include "mewsconn/synced_state.h"

namespace velmaro::mewsconn {

// Limit on one whole forward to the check-in admin.
inline constexpr std::chrono::milliseconds kForwardTimeout{10'000};

// One guest stay as the connector forwards it. Built in memory, never stored.
struct guestInfo {
  std::string ReservationID;
  std::string GuestName;  // never empty
  std::string FirstName;
  std::string LastName;
  std::string CheckoutDate;  // normally YYYY-MM-DD
  std::string Language;      // never empty
  std::optional<std::string> Sex;
  std::optional<std::string> Birthday;
  std::string RoomNumber;  // the room's name in Mews: the check-in admin's mapping key
  std::string ResourceID;
  std::string State;
  std::string CheckedInAt;              // when the record was made, UTC stamp with Z
  std::optional<common::Json> Changes;  // a change record (buildChanges); only for changes
};

// Mews objects by their "Id" (text, non-empty), copied out of an answer.
using ObjectsByID = std::unordered_map<std::string, common::Json>;
// Every object of the answer's list `listKey` under its "Id"; a later object
// with the same Id replaces an earlier one.
ObjectsByID IndexByID(const common::Json& answer, std::string_view listKey);

// The reservation's customer: "AccountId" when it is non-empty text, else
// "CustomerId" (older payloads).
std::string CustomerIDOf(const common::Json& reservation);
// "EndUtc" / "StartUtc" when non-empty text, else the current names
// "ScheduledEndUtc" / "ScheduledStartUtc" (Mews deprecated the short ones).
std::string EndUtcOf(const common::Json& reservation);
std::string StartUtcOf(const common::Json& reservation);

// Builds the guest record of one reservation, its customer (CustomerIDOf,
// looked up in `customers`; missing means every customer field is empty) and
// its room. Fallbacks: "Unknown Guest", "en-US", Sex then Gender (taken only
// when text, empty text included), checkout date as written in the time's
// own offset (unparsable text kept as it is), room name else resource ID.
// CheckedInAt is now; Birthday and Changes stay absent. Never fails.
guestInfo extractGuestInfo(const common::Json& reservation, const ObjectsByID& customers, const ObjectsByID& resources);

// The properties the room-status reconciliation tracks for a checked-in
// reservation, given its customer (nullptr when unknown) and the room's name
// (empty when the room is unknown): "Unknown" guest name, "en-US", sex only
// when text, birthday and checkout date as the first 10 characters ("N/A"
// for a checkout date shorter than that). The webhook path records the same
// properties, so a stay it forwarded is not forwarded again.
TrackedProps TrackedPropsOf(const common::Json& reservation, const common::Json* customer, const std::string& roomName);

// A pending check-in (or change, when `changes` is given) built from tracked
// properties, as the reconciliation forwards it; CheckedInAt is now.
guestInfo GuestFromProps(const std::string& reservationID, const TrackedProps& props, std::string firstName,
                         std::string lastName, std::optional<common::Json> changes = std::nullopt);

// The forward bodies: the check-in admin's stay payload.
common::Json CheckinPayload(const guestInfo& guest);
common::Json CheckoutPayload(const guestInfo& guest);

// Client options of the forwards (kForwardTimeout); one client for all.
common::ClientOptions ForwardClientOptions();

// POST <MewsconnCheckinAdminURL>/webhook/checkin with "X-API-Key" set to
// MewsconnCheckinAdminAPIKey: a check-in, or a change when the guest carries
// Changes. Logs "[mewsconn] Triggering guest services for <name>" and then
// "... Check-in forwarded successfully for room <room>", "... Check-in
// forward failed: <status> - <body>" or "... Failed to forward check-in to
// CMND admin: <error>". True only for status 200 (any other status, 2xx
// included, is a failed forward). Never retried.
bool triggerGuestServices(const config::Config& cfg, common::HttpClient& client, const guestInfo& guest);

// POST <MewsconnCheckinAdminURL>/webhook/checkout with {"mews_room",
// "reservation_id"}; log lines as above with "guest checkout for room",
// "Check-out forwarded successfully", "Check-out forward failed" and
// "Failed to forward check-out to CMND admin". True only for status 200.
bool triggerGuestCheckout(const config::Config& cfg, common::HttpClient& client, const guestInfo& guest);

}  // namespace velmaro::mewsconn
