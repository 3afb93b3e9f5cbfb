/*
 * Builds guest records out of Mews's reservation, customer and resource objects. ReadGuestsOf
 * first collects the people behind the checked-in reservations; ReadGuest then takes its result
 * together with the indexed resources and decides for each reservation whether enough is known to
 * build a record. guestOf does the common mapping, and GuestInfoFor replaces its dates with the
 * hotel's. Two kinds of "no guest" must stay apart throughout: an empty id means that Mews names
 * nobody, while nullopt means that the answer could not be had and the stay has to wait.
 */
#include "mewsconn/guest.h"

#include <set>
#include <utility>

#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"
#include "mewsconn/mews_client.h"

namespace velmaro::mewsconn {
namespace {

using common::GetString;
using common::Json;

// The reservation "State" treated as checked in; ReadGuestsOf and ReadGuest must agree on it, or
// guests would be missing from the lookup.
constexpr std::string_view kCheckedIn = "Started";

// A static object, so that lookup can return a reference to it that never dangles.
const Json& emptyObject() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}

// Returns a reference into the table, valid only as long as the table keeps that entry. A miss
// gives the empty object, whose fields then read as missing.
const Json& lookup(const ObjectsByID& table, const std::string& id) {
  if (id.empty()) return emptyObject();
  auto it = table.find(id);
  return it == table.end() ? emptyObject() : it->second;
}

std::string fullName(const Json& customer) {
  // Trimming removes the joining space when one name is missing. With both missing the result is
  // empty, which lets guestOf fall back to "Unknown Guest".
  return common::TrimSpace(GetString(customer, "FirstName") + " " + GetString(customer, "LastName"));
}

// The date of an RFC 3339 time as written, in the time's own offset; text
// that does not read as such a time is kept unchanged.
std::string dateAsWritten(const std::string& time) {
  if (time.empty() || !common::ParseRFC3339(time)) return time;
  // A time that parsed starts with its YYYY-MM-DD date, so the first 10 characters are there.
  return time.substr(0, 10);
}

// Checks the length only, not that the text is a date; shorter text gives nullopt and not a
// partial birthday.
std::optional<std::string> first10(const std::string& text) {
  if (text.size() < 10) return std::nullopt;
  return text.substr(0, 10);
}

}  // namespace

ObjectsByID IndexByID(const Json& answer, std::string_view listKey) {
  ObjectsByID table;
  for (const Json* obj : common::GetObjects(answer, listKey)) {
    // Stores a copy of the object, since ReadGuestsOf keeps the table after the answer it came
    // from is gone.
    if (auto id = GetString(*obj, "Id"); !id.empty()) table.insert_or_assign(std::move(id), *obj);
  }
  return table;
}

std::string CustomerIDOf(const Json& reservation) {
  return common::NonEmpty(GetString(reservation, "AccountId"), GetString(reservation, "CustomerId"));
}

std::string EndUtcOf(const Json& reservation) {
  return common::NonEmpty(GetString(reservation, "ScheduledEndUtc"), GetString(reservation, "EndUtc"));
}

std::string StartUtcOf(const Json& reservation) {
  return common::NonEmpty(GetString(reservation, "ScheduledStartUtc"), GetString(reservation, "StartUtc"));
}

// A missing "AccountType" reads as not a company, so such a stay goes by its customer id.
bool IsCompanyStay(const Json& reservation) { return GetString(reservation, "AccountType") == "Company"; }

std::optional<std::string> Guests::GuestIDOf(const Json& reservation) const {
  // Answered before companionsRead is looked at, so a failed companion read holds back company
  // stays alone.
  if (!IsCompanyStay(reservation)) return CustomerIDOf(reservation);
  if (!companionsRead) return std::nullopt;
  auto it = companionOf.find(GetString(reservation, "Id"));
  return it == companionOf.end() ? std::string() : it->second;
}

common::Result<Guests> ReadGuestsOf(MewsClient& mews, const std::vector<const Json*>& reservations) {
  Guests guests;
  std::vector<std::string> companyStays;
  // A set, so a customer with several reservations is asked for once.
  std::set<std::string> customerIDs;
  for (const Json* r : reservations) {
    // Other states are skipped because ReadGuest never looks up their guest.
    if (GetString(*r, "State") != kCheckedIn) continue;
    if (IsCompanyStay(*r)) {
      companyStays.push_back(GetString(*r, "Id"));
    } else if (auto id = CustomerIDOf(*r); !id.empty()) {
      customerIDs.insert(std::move(id));
    }
  }
  if (!companyStays.empty()) {
    auto companions = mews.GetCompanionships(companyStays);
    if (companions) {
      // The first person named on each reservation, in Mews's order.
      for (const Json* c : common::GetObjects(*companions, "Companionships")) {
        const std::string reservation = GetString(*c, "ReservationId");
        const std::string customer = GetString(*c, "CustomerId");
        if (reservation.empty() || customer.empty()) continue;
        // try_emplace keeps the first companion and reports whether it was new. If a reservation
        // lists A and then B, it maps to A and B's id is not requested on its account.
        if (guests.companionOf.try_emplace(reservation, customer).second) customerIDs.insert(customer);
      }
    } else {
      common::Logf("[mewsconn] Error fetching companions of company stays: {}", companions.error().message);
      // Without this flag the empty companionOf would look as if Mews had named nobody, and
      // company stays would go out as "Unknown Guest".
      guests.companionsRead = false;
    }
  }
  // With no ids there is nothing to ask, and customers stays empty.
  if (!customerIDs.empty()) {
    auto answer = mews.GetCustomers({customerIDs.begin(), customerIDs.end()});
    if (!answer) return std::unexpected(answer.error());
    guests.customers = IndexByID(*answer, "Customers");
  }
  return guests;
}

namespace {

// Leaves CheckinDate empty; GuestInfoFor sets it, and otherwise CheckinPayload falls back to
// CheckedInAt.
guestInfo guestOf(const Json& reservation, const Json& customer, const ObjectsByID& resources) {
  guestInfo g;
  g.FirstName = GetString(customer, "FirstName");
  g.LastName = GetString(customer, "LastName");
  g.GuestName = common::NonEmpty(fullName(customer), "Unknown Guest");
  g.CheckoutDate = dateAsWritten(EndUtcOf(reservation));
  g.Language = common::NonEmpty(GetString(customer, "LanguageCode"), "en-US");
  g.Sex = common::GetText(customer, "Sex");
  // Only a missing or non-text "Sex" leads to "Gender"; an empty text is kept.
  if (!g.Sex) g.Sex = common::GetText(customer, "Gender");
  g.Birthday = first10(GetString(customer, "BirthDate"));
  g.ResourceID = GetString(reservation, "AssignedResourceId");
  if (!g.ResourceID.empty()) {
    g.RoomNumber = common::NonEmpty(GetString(lookup(resources, g.ResourceID), "Name"), g.ResourceID);
  }
  g.ReservationID = GetString(reservation, "Id");
  g.State = GetString(reservation, "State");
  g.CheckedInAt = common::NowUTC();
  return g;
}

}  // namespace

guestInfo extractGuestInfo(const Json& reservation, const ObjectsByID& customers, const ObjectsByID& resources) {
  return guestOf(reservation, lookup(customers, CustomerIDOf(reservation)), resources);
}

guestInfo GuestInfoFor(const Json& reservation, const Json& customer, const ObjectsByID& resources,
                       const common::TimeZone& zone) {
  guestInfo g = guestOf(reservation, customer, resources);
  // Replaces the date as written: a departure at 23:30 UTC falls on the next day in a zone two
  // hours ahead. If the time cannot be converted, the value from guestOf stays.
  if (auto date = common::DateInZone(EndUtcOf(reservation), zone)) g.CheckoutDate = std::move(*date);
  g.CheckinDate = zone.LocalDate(common::Now());
  return g;
}

std::optional<guestInfo> ReadGuest(const Json& reservation, const Guests& guests, const ObjectsByID& resources,
                                   const common::TimeZone& zone) {
  if (GetString(reservation, "Id").empty()) return std::nullopt;
  // For a stay that is not checked in, the empty customer is intended, so "Unknown Guest" here
  // does not mean a failed read.
  if (GetString(reservation, "State") != kCheckedIn) return GuestInfoFor(reservation, emptyObject(), resources, zone);
  const std::string room = GetString(reservation, "AssignedResourceId");
  // Has to run before the record is built, because guestOf would put the resource id in place of a
  // missing name. A stay without an assigned room passes and gets an empty room number.
  if (!room.empty() && GetString(lookup(resources, room), "Name").empty()) return std::nullopt;
  const auto guest = guests.GuestIDOf(reservation);
  if (!guest) return std::nullopt;
  // An empty id passes and becomes "Unknown Guest"; an id that Mews named but did not return a
  // customer for holds the stay back.
  if (!guest->empty() && !guests.customers.contains(*guest)) return std::nullopt;
  return GuestInfoFor(reservation, lookup(guests.customers, *guest), resources, zone);
}

}  // namespace velmaro::mewsconn
