/*
 * Joins Mews reservations, customers, companions and rooms into the guest records that the
 * connector forwards. A reading pass first collects the people behind the checked-in reservations;
 * the records are then built from those tables without further requests. One shared builder fills
 * the fields, and the functions around it add the hotel's dates or turn away a stay whose data is
 * incomplete. A stay turned away comes back as nullopt, which differs from a record whose guest is
 * unknown.
 */
#include "mewsconn/guest.h"

#include <set>
#include <utility>

#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"
#include "contracts/stay.h"
#include "mewsconn/mews_client.h"

namespace velmaro::mewsconn {
namespace {

constexpr std::string_view kCheckedIn = "Started";

// One shared empty customer; its static storage keeps the returned reference valid after the call.
const mews::Customer& nobody() {
  static const mews::Customer kNobody;
  return kNobody;
}

// Returns a pointer into the table, valid while that entry stays there. An empty id and an unknown
// id both give nullptr.
template <typename Table>
const typename Table::mapped_type* find(const Table& table, const std::string& id) {
  if (id.empty()) return nullptr;
  auto it = table.find(id);
  return it == table.end() ? nullptr : &it->second;
}

// The date of an RFC 3339 time as written, in the time's own offset; text
// that does not read as such a time is kept unchanged.
std::string dateAsWritten(const std::string& time) {
  // Parsing only checks the text; the date is cut from it. "2030-01-02T00:30:00+02:00" gives
  // "2030-01-02", though in UTC it is still the day before.
  if (time.empty() || !common::ParseRFC3339(time)) return time;
  return time.substr(0, 10);
}

std::optional<std::string> first10(const std::optional<std::string>& text) {
  // Shorter text counts as no date, so a partial birthday is dropped.
  if (!text || text->size() < 10) return std::nullopt;
  return text->substr(0, 10);
}

}  // namespace

ResourcesByID IndexByID(const std::vector<mews::Resource>& resources) {
  ResourcesByID table;
  for (const auto& r : resources) {
    // find() never matches an empty id, so a record without one could not be looked up.
    if (!r.id.empty()) table.insert_or_assign(r.id, r);
  }
  return table;
}

CustomersByID IndexByID(const std::vector<mews::Customer>& customers) {
  CustomersByID table;
  for (const auto& c : customers) {
    if (!c.id.empty()) table.insert_or_assign(c.id, c);
  }
  return table;
}

std::optional<std::string> Guests::GuestIDOf(const mews::Reservation& reservation) const {
  if (!reservation.companyOwned) return reservation.accountId;
  // After a failed companion read nobody can say who stays, hence nullopt. After a good one, a
  // reservation missing from the map has no named person and gives empty text.
  if (!companionsRead) return std::nullopt;
  auto it = companionOf.find(reservation.id);
  return it == companionOf.end() ? std::string() : it->second;
}

common::Result<Guests> ReadGuestsOf(MewsClient& mews, const std::vector<const mews::Reservation*>& reservations) {
  Guests guests;
  std::vector<std::string> companyStays;
  std::set<std::string> customerIDs;
  for (const mews::Reservation* r : reservations) {
    // ReadGuest builds records in other states without a guest, so their owners are not requested.
    if (r->state != kCheckedIn) continue;
    if (r->companyOwned) {
      companyStays.push_back(r->id);
    } else if (!r->accountId.empty()) {
      customerIDs.insert(r->accountId);
    }
  }
  if (!companyStays.empty()) {
    auto companions = mews.ReadCompanionships(companyStays);
    if (companions) {
      // The first person named on each reservation, in Mews's order.
      for (const auto& c : *companions) {
        if (c.reservationId.empty() || c.customerId.empty()) continue;
        // try_emplace keeps the first entry: with companions A and B on one stay, A is stored and
        // only A's id is requested. The set merges a person found on several stays.
        if (guests.companionOf.try_emplace(c.reservationId, c.customerId).second) customerIDs.insert(c.customerId);
      }
    } else {
      common::Logf("[mewsconn] Error fetching companions of company stays: {}", companions.error().message);
      guests.companionsRead = false;
    }
  }
  if (!customerIDs.empty()) {
    auto answer = mews.ReadCustomers({customerIDs.begin(), customerIDs.end()});
    // Unlike a failed companion read, this ends the whole read.
    if (!answer) return std::unexpected(answer.error());
    guests.customers = IndexByID(*answer);
  }
  return guests;
}

namespace {

// Leaves CheckinDate and Changes unset; GuestInfoFor adds the check-in date afterwards.
guestInfo guestOf(const mews::Reservation& reservation, const mews::Customer& customer,
                  const ResourcesByID& resources) {
  guestInfo g;
  g.FirstName = customer.firstName;
  g.LastName = customer.lastName;
  // Trimming removes the joining space when one part is empty: "Ann" and "" give "Ann".
  g.GuestName = common::NonEmpty(common::TrimSpace(customer.firstName + " " + customer.lastName), "Unknown Guest");
  g.CheckoutDate = dateAsWritten(reservation.endUtc);
  g.Language = common::NonEmpty(customer.languageCode, contracts::kDefaultLanguage);
  g.Sex = customer.sex ? customer.sex : customer.gender;
  g.Birthday = first10(customer.birthDate);
  g.ResourceID = reservation.assignedResourceId;
  if (!g.ResourceID.empty()) {
    const mews::Resource* room = find(resources, g.ResourceID);
    // Without an assigned resource RoomNumber stays empty. The fallback to the id is for callers
    // other than ReadGuest, which stops such checked-in stays earlier.
    g.RoomNumber = common::NonEmpty(room != nullptr ? room->name : std::string(), g.ResourceID);
  }
  g.ReservationID = reservation.id;
  g.State = reservation.state;
  g.CheckedInAt = common::NowUTC();
  return g;
}

}  // namespace

guestInfo extractGuestInfo(const mews::Reservation& reservation, const CustomersByID& customers,
                           const ResourcesByID& resources) {
  const mews::Customer* customer = find(customers, reservation.accountId);
  return guestOf(reservation, customer != nullptr ? *customer : nobody(), resources);
}

guestInfo GuestInfoFor(const mews::Reservation& reservation, const mews::Customer& customer,
                       const ResourcesByID& resources, const common::TimeZone& zone) {
  guestInfo g = guestOf(reservation, customer, resources);
  // If no date comes back, the one cut from the text by guestOf stays. With a hotel two hours
  // ahead of UTC, a departure at 23:30Z falls on the next day.
  if (auto date = common::DateInZone(reservation.endUtc, zone)) g.CheckoutDate = std::move(*date);
  g.CheckinDate = zone.LocalDate(common::Now());
  return g;
}

std::optional<guestInfo> ReadGuest(const mews::Reservation& reservation, const Guests& guests,
                                   const ResourcesByID& resources, const common::TimeZone& zone) {
  if (reservation.id.empty()) return std::nullopt;
  // Answered before the checks below, so a missing room or guest cannot hold back a stay that is
  // not checked in.
  if (reservation.state != kCheckedIn) return GuestInfoFor(reservation, nobody(), resources, zone);
  if (!reservation.assignedResourceId.empty()) {
    const mews::Resource* room = find(resources, reservation.assignedResourceId);
    if (room == nullptr || room->name.empty()) return std::nullopt;
  }
  const auto guest = guests.GuestIDOf(reservation);
  if (!guest) return std::nullopt;
  // An empty id passes, since Mews names nobody there. An id without a record stops here, so
  // nobody() below is reached only for the empty id.
  if (!guest->empty() && !guests.customers.contains(*guest)) return std::nullopt;
  const mews::Customer* customer = find(guests.customers, *guest);
  return GuestInfoFor(reservation, customer != nullptr ? *customer : nobody(), resources, zone);
}

}  // namespace velmaro::mewsconn
