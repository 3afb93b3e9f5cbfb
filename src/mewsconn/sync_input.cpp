/*
 * Turns a run's reservations into sync input in two passes around a single customer read. The
 * first pass sorts out stays by id, state, room and room kind; the second joins the survivors with
 * the guests read. A stay that can't be judged yet has its id put into `incomplete` instead of
 * being dropped silently. The result holds pointers into `reservations`, so that vector must
 * outlive it unchanged.
 */
#include "mewsconn/sync_input.h"

#include <utility>

#include "common/log.h"

namespace velmaro::mewsconn {
namespace {

constexpr std::string_view kCheckedIn = "Started";
constexpr std::string_view kCheckedOut = "Processed";

}  // namespace

StayReading BuildSyncInput(const std::vector<mews::Reservation>& reservations, const ResourcesByID& resources,
                           const RoomCatalog& catalog, const std::vector<std::string>& serviceIDs,
                           const common::TimeZone& zone, std::set<std::string>& roomless, const GuestReader& readGuests,
                           bool wholeHotel, SteadyTime now) {
  // The roomless line and the customer error below don't depend on this and are logged in both
  // kinds of run.
  const bool tell = !wholeHotel;
  StayReading out;
  out.input.wholeHotel = wholeHotel;
  out.input.now = now;

  // The stays that may reach a TV, in Mews's order.
  std::vector<const mews::Reservation*> taken;
  std::set<std::string> stillRoomless;
  for (const mews::Reservation& r : reservations) {
    if (r.id.empty()) continue;
    const bool checkedIn = r.state == kCheckedIn;
    const std::string& room = r.assignedResourceId;
    if (checkedIn && room.empty()) {
      stillRoomless.insert(r.id);
      // `insert` reports true just for an id not yet in the caller's set, so a second run that
      // finds the same stay roomless logs nothing.
      if (roomless.insert(r.id).second) {
        common::Logf("[mewsconn] Reservation {} is checked in without a room; nothing to tell a TV", r.id);
      }
      continue;
    }
    auto info = catalog.find(room);
    if (checkedIn && info == catalog.end() && serviceIDs.empty()) {
      if (tell) {
        common::Logf("[mewsconn] Reservation {}: the kind of its room could not be read; left to the next run", r.id);
      }
      out.listed.insert(r.id);
      out.input.incomplete.insert(r.id);
      continue;
    }
    if (checkedIn) {
      // With service ids set, a room missing from the catalog gets this far as null, and
      // TakesGuests decides from the service id.
      const RoomInfo* known = info == catalog.end() ? nullptr : &info->second;
      if (!TakesGuests(known, r.serviceId, serviceIDs)) {
        if (tell) {
          auto resource = resources.find(room);
          common::Logf("[mewsconn] Reservation {} books {} ({}), not a guest room; ignored", r.id,
                       resource == resources.end() ? std::string() : resource->second.name,
                       known != nullptr ? known->categoryType : "another service");
        }
        continue;
      }
      out.listed.insert(r.id);
      out.occupying.push_back(&r);
    }
    // Stays in other states skip the room checks and are not in `occupying`, so no guests are
    // requested for them.
    taken.push_back(&r);
  }
  // A stay that has its room again is logged again should it lose it; the
  // reconciliation sees every checked-in stay, so it forgets the others.
  if (wholeHotel) {
    // With A and B remembered and just B still roomless, A is erased. A webhook's run sees too few
    // stays to conclude this.
    std::erase_if(roomless, [&](const std::string& id) { return !stillRoomless.contains(id); });
  }

  if (auto got = readGuests(out.occupying)) {
    out.guests = std::move(*got);
  } else {
    // The run goes on with no guests read; the second pass still puts every taken stay through
    // ReadGuest.
    common::Logf("[mewsconn] Error fetching customers: {}", got.error().message);
    out.guestsUnread = true;
    out.guests.companionsRead = false;
  }

  for (const mews::Reservation* r : taken) {
    auto guest = ReadGuest(*r, out.guests, resources, zone);
    if (!guest) {
      if (tell) {
        common::Logf("[mewsconn] Reservation {} could not be read whole (room or guest missing); left to the next run",
                     r->id);
      }
      out.input.incomplete.insert(r->id);
      continue;
    }
    if (tell && guest->State == kCheckedIn) {
      common::Logf("[mewsconn] Guest checked in: {}, Room: {}, Checkout: {}, Language: {}", guest->GuestName,
                   guest->RoomNumber, guest->CheckoutDate, guest->Language);
    } else if (tell && guest->State == kCheckedOut) {
      common::Logf("[mewsconn] Guest checked out: Room {}", guest->RoomNumber);
    }
    // Moves the guest out, so the log lines that read it have to come first.
    out.input.stays.push_back(std::move(*guest));
  }
  return out;
}

}  // namespace velmaro::mewsconn
