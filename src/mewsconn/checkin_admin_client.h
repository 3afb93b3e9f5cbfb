#pragma once

// The connector's only way to the check-in admin: the stay webhooks it
// forwards to, their bodies and how a forward ended.

#include <chrono>

#include "common/http_client.h"
#include "common/json.h"
#include "config/config.h"
#include "mewsconn/guest.h"

namespace velmaro::mewsconn {

// Limit on one whole forward to the check-in admin.
inline constexpr std::chrono::milliseconds kForwardTimeout{10'000};

// The forward bodies: the check-in admin's stay payload. A check-out names
// the reservation it ends, so the gateway can leave a room alone that holds
// another guest by now.
common::Json CheckinPayload(const guestInfo& guest);
common::Json CheckoutPayload(const guestInfo& guest);

// Client options of the forwards (kForwardTimeout); one client for all.
common::ClientOptions ForwardClientOptions();

// How a forward ended. (clang-format takes an attribute there for an
// initializer list.)
// clang-format off
enum class [[nodiscard]] ForwardOutcome {
  Delivered,  // 200
  Refused,    // 404: the room has no mapping; sending it again changes nothing until the mapping does
  Failed,     // anything else: worth trying again on the next run
};
// clang-format on

// POST <MewsconnCheckinAdminURL>/webhook/checkin with "X-API-Key" set to
// MewsconnCheckinAdminAPIKey: a check-in, or a change when the guest carries
// Changes. Logs "[mewsconn] Triggering guest services for <name>" and then
// "... Check-in forwarded successfully for room <room>", "... Check-in
// forward failed: <status> - <body>" or "... Failed to forward check-in to
// CMND admin: <error>". Delivered only for status 200 with a JSON object as
// the body (any other status, 2xx included, or a 200 with another body is a
// failed forward).
ForwardOutcome triggerGuestServices(const config::Config& cfg, common::HttpClient& client, const guestInfo& guest);

// POST <MewsconnCheckinAdminURL>/webhook/checkout with {"mews_room",
// "reservation_id"}; log lines as above with "guest checkout for room",
// "Check-out forwarded successfully", "Check-out forward failed" and
// "Failed to forward check-out to CMND admin".
ForwardOutcome triggerGuestCheckout(const config::Config& cfg, common::HttpClient& client, const guestInfo& guest);

}  // namespace velmaro::mewsconn
