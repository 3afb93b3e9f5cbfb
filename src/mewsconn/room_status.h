#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "common/hotel_time.h"
#include "common/http_server.h"
#include "common/json.h"
#include "mewsconn/guest.h"
#include "mewsconn/rooms.h"
#include "mewsconn/services.h"

namespace velmaro::mewsconn {

// The board's reply {"occupied", "rooms", "synced_count", "timestamp",
// "total", "vacant"}: every room of the whole-hotel read that takes guests
// (or whose kind `rooms` does not know), sorted by name, each with its guest
// when `occupancy` (room id -> its checked-in reservation) names one, dates
// at the hotel (`zone`).
common::OrderedJson BoardReply(const std::vector<mews::Resource>& resources, const RoomCatalog& rooms,
                               const std::vector<std::string>& serviceIDs,
                               const std::map<std::string, const mews::Reservation*>& occupancy, const Guests& guests,
                               const common::TimeZone& zone, std::size_t syncedCount);

// GET "/api/rooms/status": Reconcile, then 200 with its reply, or 500
// {"error": text} when Mews could not be read. A run that Mews keeps
// waiting (a webhook's, the background's) does not hold this one up.
common::Response handleRoomStatus(const common::Request& request, Services& s);

}  // namespace velmaro::mewsconn
