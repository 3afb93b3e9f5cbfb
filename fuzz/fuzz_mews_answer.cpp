// An answer of the Mews Connector API as the client reads it, then as the
// connector reads reservations, customers, companions and rooms out of it:
// guest records, the room catalogue and which rooms take guests.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/hotel_time.h"
#include "mewsconn/guest.h"
#include "mewsconn/mews_client.h"
#include "mewsconn/rooms.h"

using namespace velmaro::mewsconn;
using velmaro::common::Json;
namespace common = velmaro::common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto answer = ReadMewsAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer) return 0;
  // Looked up on the first answer that parses and then reused by later inputs, as the zone does
  // not depend on the input.
  static const auto zone = velmaro::common::TimeZone::FindBuiltIn("Australia/Sydney").value();

  const ObjectsByID resources = IndexByID(*answer, "Resources");
  Guests guests;
  guests.customers = IndexByID(*answer, "Customers");
  // Both ids come straight from the answer, so a companionship may name a reservation or a
  // customer that the answer does not contain.
  for (const Json* companion : common::GetObjects(*answer, "Companionships")) {
    guests.companionOf.emplace(velmaro::common::GetString(*companion, "ReservationId"),
                               velmaro::common::GetString(*companion, "CustomerId"));
  }
  const RoomCatalog catalog = CatalogOf(*answer);
  for (const Json* category : common::GetObjects(*answer, "ResourceCategories")) (void)CategoryName(*category);

  for (const Json* reservation : common::GetObjects(*answer, "Reservations")) {
    (void)CustomerIDOf(*reservation);
    (void)StartUtcOf(*reservation);
    (void)EndUtcOf(*reservation);
    (void)IsCompanyStay(*reservation);
    (void)guests.GuestIDOf(*reservation);
    (void)extractGuestInfo(*reservation, guests.customers, resources);
    // A customer id missing from the answer is an ordinary case here: GuestInfoFor then gets an
    // empty JSON object instead of a record, so it also runs with no guest data.
    auto customer = guests.customers.find(CustomerIDOf(*reservation));
    (void)GuestInfoFor(*reservation, customer == guests.customers.end() ? Json::object() : customer->second, resources,
                       zone);
    (void)ReadGuest(*reservation, guests, resources, zone);

    const std::string room = velmaro::common::GetString(*reservation, "AssignedResourceId");
    auto known = catalog.find(room);
    // An unassigned room or one outside the catalogue becomes a null pointer, which TakesGuests
    // must accept.
    const RoomInfo* info = known == catalog.end() ? nullptr : &known->second;
    // The same room is asked about twice: with an empty service list, and with a list that names
    // the reservation's own service.
    const std::string service = velmaro::common::GetString(*reservation, "ServiceId");
    (void)TakesGuests(info, service, {});
    (void)TakesGuests(info, service, {service, "other"});
  }
  return 0;
}
