#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/hotel_time.h"
#include "common/json.h"
#include "mewsconn/mews_records.h"
#include "mewsconn/synced_state.h"

namespace velmaro::mewsconn {

// One guest stay as the connector reads it from Mews and forwards it: the
// tracked properties (what the TV shows, and what the synced state keeps)
// plus what identifies the reservation. One record for both paths.
struct guestInfo : TrackedProps {
  std::string ReservationID;
  std::string FirstName;
  std::string LastName;
  std::string ResourceID;
  std::string State;
  std::string CheckedInAt;              // when the record was made, UTC stamp with Z
  std::string CheckinDate;              // that moment's date at the hotel; empty: CheckedInAt's UTC date
  std::optional<common::Json> Changes;  // a change record (buildChanges); only for changes

  const TrackedProps& Props() const { return *this; }
};

// Mews records by their id (non-empty); a later record with the same id
// replaces an earlier one.
using ResourcesByID = std::unordered_map<std::string, mews::Resource>;
using CustomersByID = std::unordered_map<std::string, mews::Customer>;
ResourcesByID IndexByID(const std::vector<mews::Resource>& resources);
CustomersByID IndexByID(const std::vector<mews::Customer>& customers);

// Who is staying on each reservation: its customer (the owner), or for a
// company's stay the first companion Mews names.
struct Guests {
  CustomersByID customers;
  std::map<std::string, std::string> companionOf;  // reservation id -> customer id
  bool companionsRead = true;                      // false: company stays cannot be told now

  // The customer id of the person staying ("" when the reservation names
  // nobody: "Unknown Guest"); nullopt when it could not be read.
  std::optional<std::string> GuestIDOf(const mews::Reservation& reservation) const;
};

class MewsClient;
// Reads the guests of the checked-in reservations among `reservations`:
// companions of company stays (companionships/getAll; a failure only leaves
// those stays unread, with one log line), then every customer at once
// (customers/getAll with customer ids only, never a company's). Fails when
// the customers cannot be read.
[[nodiscard]] common::Result<Guests> ReadGuestsOf(MewsClient& mews,
                                                  const std::vector<const mews::Reservation*>& reservations);

// Builds the guest record of one reservation, its customer (looked up in
// `customers`; missing means every customer field is empty) and its room.
// Fallbacks: "Unknown Guest", "en-US", Sex then Gender (taken only when
// text, empty text included), checkout date as written in the time's own
// offset (unparsable text kept as it is), birthday as the first 10
// characters of the birth date, room name else resource ID. CheckedInAt is
// now; Changes stays absent. Never fails.
guestInfo extractGuestInfo(const mews::Reservation& reservation, const CustomersByID& customers,
                           const ResourcesByID& resources);
// The same with the customer given (an empty record: nobody known) and the
// dates taken at the hotel: the check-out date is the departure's date in
// `zone`, the check-in date today's.
guestInfo GuestInfoFor(const mews::Reservation& reservation, const mews::Customer& customer,
                       const ResourcesByID& resources, const common::TimeZone& zone);

// The guest record of one reservation when Mews's answers hold everything it
// is built from: a checked-in stay whose assigned room is missing from
// `resources`, whose guest is missing from `guests` (an error, or simply
// absent from the answer), or a company's stay whose companions could not be
// read, is not read at all, so no stay is ever forwarded under a resource id
// for a room or as "Unknown Guest" for a guest Mews knows. Stays in other
// states need only their id and state.
std::optional<guestInfo> ReadGuest(const mews::Reservation& reservation, const Guests& guests,
                                   const ResourcesByID& resources,
                                   const common::TimeZone& zone = common::TimeZone::UTC());

}  // namespace velmaro::mewsconn
