/*
 * Builds the room list with its occupancy figures and serves it over HTTP. handleRoomStatus runs a
 * reconciliation and passes on the reply that it carries, so a request for the status also does
 * the work of a run. BoardReply works only on what it is given, apart from the clock: it filters
 * the rooms, joins each to its stay and guest, sorts them and counts. Missing guest details become
 * placeholders and do not drop the room.
 */
#include "mewsconn/room_status.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/text.h"
#include "mewsconn/reconciliation.h"

namespace velmaro::mewsconn {

namespace {

using common::OrderedJson;

// The first 10 characters (a date) of a longer text, else "N/A".
std::string dateOrNA(const std::string& text) { return text.size() >= 10 ? text.substr(0, 10) : "N/A"; }

// The person staying, as far as Mews told (nullptr: unknown).
const mews::Customer* guestOf(const mews::Reservation& reservation, const Guests& guests) {
  // Two cases end as unknown: the stay yields no guest ID, or the ID is not among the customers
  // read.
  const auto id = guests.GuestIDOf(reservation);
  if (!id || id->empty()) return nullptr;
  auto it = guests.customers.find(*id);
  return it == guests.customers.end() ? nullptr : &it->second;
}

// The guest as the room list shows it.
OrderedJson roomGuest(const mews::Reservation& reservation, const mews::Customer* customer,
                      const common::TimeZone& zone) {
  // An empty customer stands in for an unknown one, so the same fallbacks below serve both cases.
  static const mews::Customer kNobody;
  const mews::Customer& c = customer ? *customer : kNobody;
  // The trim covers a missing half: no first name and "Smith" gives "Smith", and two empty names
  // give "Unknown".
  const std::string name = common::TrimSpace(c.firstName + " " + c.lastName);
  OrderedJson guest;
  guest["name"] = name.empty() ? "Unknown" : name;
  guest["sex"] = c.sex.value_or("N/A");
  guest["birthday"] = dateOrNA(c.birthDate.value_or(""));
  guest["language"] = common::NonEmpty(c.languageCode, "N/A");
  // Dates as the hotel counts them.
  auto atHotel = [&](const std::string& utc) { return common::DateInZone(utc, zone).value_or(dateOrNA(utc)); };
  // An end at 22:30 UTC on the 1st shows the 2nd in a zone two hours ahead. Text that cannot be
  // converted falls back to its first ten characters.
  guest["checkout_date"] = atHotel(reservation.endUtc);
  guest["checkin_date"] = atHotel(reservation.startUtc);
  return guest;
}

}  // namespace

OrderedJson BoardReply(const std::vector<mews::Resource>& resources, const RoomCatalog& rooms,
                       const std::vector<std::string>& serviceIDs,
                       const std::map<std::string, const mews::Reservation*>& occupancy, const Guests& guests,
                       const common::TimeZone& zone, std::size_t syncedCount) {
  auto takesGuests = [&](const std::string& resourceID) {
    auto info = rooms.find(resourceID);
    // No reservation is at hand here, so the empty service ID lets the room's own category decide.
    return TakesGuests(info == rooms.end() ? nullptr : &info->second, "", serviceIDs);
  };
  std::vector<std::pair<std::string, OrderedJson>> list;
  int occupied = 0;
  for (const mews::Resource& resource : resources) {
    const std::string& id = resource.id;
    // A room the catalog does not know stays in the list, with "N/A" as its category.
    if (rooms.contains(id) && !takesGuests(id)) continue;
    auto category = rooms.find(id);
    auto stay = occupancy.find(id);
    OrderedJson room;
    room["id"] = id;
    room["name"] = resource.name;
    room["state"] = resource.state;
    room["type"] = resource.kind;
    room["category"] = category == rooms.end() ? "N/A" : category->second.category;
    room["is_occupied"] = stay != occupancy.end();
    // A vacant room has a JSON null here, while a stay with an unknown guest still has an object.
    room["guest"] =
        stay == occupancy.end() ? OrderedJson() : roomGuest(*stay->second, guestOf(*stay->second, guests), zone);
    if (stay != occupancy.end()) ++occupied;
    list.emplace_back(resource.name, std::move(room));
  }
  // Names compare as text, so "10" comes before "9"; rooms of equal name keep the order of the
  // read.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  OrderedJson roomList = OrderedJson::array();
  for (auto& [name, room] : list) roomList.push_back(std::move(room));
  // Counts listed rooms only, as occupied does, so occupied and vacant add up to it.
  const int total = static_cast<int>(list.size());
  // A key table: keys in ascending order, like every such reply.
  OrderedJson reply;
  reply["occupied"] = occupied;
  reply["rooms"] = std::move(roomList);
  reply["synced_count"] = syncedCount;
  reply["timestamp"] = common::NowUTC();
  reply["total"] = total;
  reply["vacant"] = total - occupied;
  return reply;
}

common::Response handleRoomStatus(const common::Request&, Services& s) {
  auto outcome = Reconcile(s);
  if (!outcome) return errorReply(500, outcome.error().message);
  return common::Response::JSON(200, outcome->reply);
}

}  // namespace velmaro::mewsconn
