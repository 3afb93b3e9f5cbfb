#pragma once

#include <string>
#include <vector>

#include "mewsconn/services.h"

namespace velmaro::mewsconn {

// One look at Mews for the reservations webhooks named (run by the webhook
// queue's worker, one batch at a time): reads them, the rooms of the
// checked-in and departed ones, the guests tracked in those rooms or shown
// on their TVs, and hands what it read to the same decision as
// reconciliation (BuildSyncInput, then PlanSync): a new stay is checked in,
// a changed one forwarded with its changes, a tracked one that left checked
// out by its reservation, an unchanged one left alone (one log line). A
// stay whose room or guest could not be read is left to the next run.
void processWebhookReservations(Services& s, const std::vector<std::string>& reservationIDs) EXCLUDES(s.syncMu);

}  // namespace velmaro::mewsconn
