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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An input that ReadMewsAnswer cannot read ends the run early; past this point each reader below
  // works on the same parsed answer.
  auto answer = ReadMewsAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer) return 0;
  // Looked up on the first readable answer and kept for later ones, since the zone does not depend
  // on the input.
  static const auto zone = velmaro::common::TimeZone::FindBuiltIn("Australia/Sydney").value();

  const HotelRooms rooms{.resources = mews::Resources(*answer),
                         .categories = mews::ResourceCategories(*answer),
                         .assignments = mews::CategoryAssignments(*answer),
                         .categoriesUnread = false};
  const ResourcesByID resources = IndexByID(rooms.resources);
  // Customers and companions must be filled in before the reservation loop, because GuestIDOf and
  // ReadGuest are handed this struct.
  Guests guests;
  guests.customers = IndexByID(mews::Customers(*answer));
  for (const auto& companion : mews::Companionships(*answer)) {
    guests.companionOf.emplace(companion.reservationId, companion.customerId);
  }
  const RoomCatalog catalog = CatalogOf(rooms);

  for (const mews::Reservation& reservation : mews::Reservations(*answer)) {
    (void)guests.GuestIDOf(reservation);
    (void)extractGuestInfo(reservation, guests.customers, resources);
    // A reservation whose accountId matches no customer still goes through GuestInfoFor, with an
    // empty Customer in place of the missing one.
    auto customer = guests.customers.find(reservation.accountId);
    (void)GuestInfoFor(reservation, customer == guests.customers.end() ? mews::Customer{} : customer->second, resources,
                       zone);
    (void)ReadGuest(reservation, guests, resources, zone);

    auto known = catalog.find(reservation.assignedResourceId);
    // The pointer leads into catalog, which stays unchanged for the whole loop. A room the
    // catalogue does not know gives null, so TakesGuests is tried with and without room details.
    const RoomInfo* info = known == catalog.end() ? nullptr : &known->second;
    (void)TakesGuests(info, reservation.serviceId, {});
    (void)TakesGuests(info, reservation.serviceId, {reservation.serviceId, "other"});
  }
  return 0;
}
