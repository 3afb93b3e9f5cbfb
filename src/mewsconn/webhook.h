#pragma once

#include <string>
#include <vector>

#include "common/http_server.h"
#include "mewsconn/services.h"

namespace velmaro::mewsconn {

// Longest part of a webhook body that is logged.
inline constexpr std::size_t kWebhookLogBytes = 500;

// POST "/webhook/mews". When `mews_webhook_secret` is set, the request must
// carry it as the query parameter "Token" (Mews puts the secret into the
// registered address); a mismatch is refused with 401 {"error": "invalid
// webhook token"} before the body is looked at. Collects the reservation IDs
// of the "ServiceOrderUpdated" events, queues one task for them on the
// webhook pool and answers 200 {"status": "ok"} at once. 400 {"error":
// "invalid json"} for a body that is not a JSON object (null reads as {});
// The route table lets only POST through.
common::Response handleMewsWebhook(const common::Request& request, Services& s);

// The background task of one webhook: reads the named reservations (with
// their customers and rooms) from Mews, then, under the synced state's lock,
// records each checked-in stay with the properties the reconciliation tracks
// and removes each checked-out one, saves, releases the lock and forwards:
// check-outs first, then check-ins, each kind in Mews's order. A check-in
// whose customer could not be read is not forwarded (it would rename the
// guest "Unknown Guest"); the next reconciliation takes it up.
void processWebhookReservations(Services& s, const std::vector<std::string>& reservationIDs);

}  // namespace velmaro::mewsconn
