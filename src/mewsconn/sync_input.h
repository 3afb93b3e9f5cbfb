#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/hotel_time.h"
#include "mewsconn/guest.h"
#include "mewsconn/mews_records.h"
#include "mewsconn/rooms.h"
#include "mewsconn/sync_core.h"

namespace velmaro::mewsconn {

// What a run's reservations give the sync decision, and the board.
struct StayReading {
  SyncInput input;
  // Checked-in stays in rooms with a TV, those whose room's kind is unknown
  // included (the reconciliation's listing).
  std::set<std::string> listed;
  // The checked-in stays in guest rooms (the board's), in Mews's order.
  std::vector<const mews::Reservation*> occupying;
  Guests guests;
  bool guestsUnread = false;  // the customers could not be read at all
};

// Reads the guests of the checked-in stays that reach a TV.
using GuestReader = std::function<common::Result<Guests>(const std::vector<const mews::Reservation*>&)>;

// What both paths, webhook and reconciliation, hand to PlanSync, built from
// the reservations they read (`wholeHotel`: every checked-in stay of the
// hotel; otherwise the ones a webhook named, in any state), the rooms read
// with them, the hotel's room kinds and the `mews_service_ids` setting:
//
// - a checked-in stay without a room reaches no TV: logged once while it
//   lasts (`roomless` keeps which were), then left out;
// - one in a room whose kind is unknown (no service ids set, categories not
//   read) is left as it is until a run can tell (incomplete);
// - one that does not take guests (parking, meeting rooms) is left out;
// - a stay whose room or guest could not be read is incomplete (ReadGuest);
// - the guests of the stays that remain are read once, by `readGuests`.
//
// A webhook's run (not `wholeHotel`) logs each stay it reads: checked in,
// checked out, left out and why.
StayReading BuildSyncInput(const std::vector<mews::Reservation>& reservations, const ResourcesByID& resources,
                           const RoomCatalog& catalog, const std::vector<std::string>& serviceIDs,
                           const common::TimeZone& zone, std::set<std::string>& roomless, const GuestReader& readGuests,
                           bool wholeHotel, SteadyTime now);

}  // namespace velmaro::mewsconn
