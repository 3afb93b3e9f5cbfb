#include "mewsconn/room_status.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"
#include "mewsconn/guest.h"

namespace velmaro::mewsconn {

namespace {

using common::GetString;
using common::Json;
using common::OrderedJson;

// The first 10 characters (a date) of a longer text, else "N/A".
std::string dateOrNA(const std::string& text) { return text.size() >= 10 ? text.substr(0, 10) : "N/A"; }

// A category's display name: a non-empty text of "Names" (by language; the
// first met in key order), else its "Name", else "Unknown".
std::string categoryName(const Json& category) {
  if (auto names = category.find("Names"); names != category.end() && names->is_object()) {
    for (const auto& [language, name] : names->items()) {
      if (name.is_string() && !name.get_ref<const std::string&>().empty()) return name.get<std::string>();
    }
  }
  return common::NonEmpty(GetString(category, "Name"), "Unknown");
}

// Resource ID -> category name, from the rooms answer.
std::unordered_map<std::string, std::string> categoriesOfRooms(const Json& resources) {
  std::unordered_map<std::string, std::string> names;
  for (const Json* category : ObjectsOf(resources, "ResourceCategories")) {
    names[GetString(*category, "Id")] = categoryName(*category);
  }
  std::unordered_map<std::string, std::string> ofRoom;
  for (const Json* assignment : ObjectsOf(resources, "ResourceCategoryAssignments")) {
    auto it = names.find(GetString(*assignment, "CategoryId"));
    ofRoom[GetString(*assignment, "ResourceId")] = it == names.end() ? "N/A" : it->second;
  }
  return ofRoom;
}

const Json* customerOf(const Json& reservation, const ObjectsByID& customers) {
  auto it = customers.find(CustomerIDOf(reservation));
  return it == customers.end() ? nullptr : &it->second;
}

// The guest as the room list shows it.
OrderedJson roomGuest(const Json& reservation, const Json* customer) {
  static const Json kNoCustomer = Json::object();
  const Json& c = customer ? *customer : kNoCustomer;
  const std::string name = common::TrimSpace(GetString(c, "FirstName") + " " + GetString(c, "LastName"));
  auto sex = c.find("Sex");
  OrderedJson guest;
  guest["name"] = name.empty() ? "Unknown" : name;
  guest["sex"] = sex != c.end() && sex->is_string() ? sex->get<std::string>() : "N/A";
  guest["birthday"] = dateOrNA(GetString(c, "BirthDate"));
  guest["language"] = common::NonEmpty(GetString(c, "LanguageCode"), "N/A");
  guest["checkout_date"] = dateOrNA(EndUtcOf(reservation));
  guest["checkin_date"] = dateOrNA(StartUtcOf(reservation));
  return guest;
}

struct Pending {
  std::vector<guestInfo> checkouts;
  std::vector<guestInfo> checkins;  // new check-ins and changes (with Changes)
};

}  // namespace

common::Result<ReconcileOutcome> Reconcile(Services& s) {
  const SteadyTime readStart = std::chrono::steady_clock::now();

  auto resources = s.mews->GetResources({});
  if (!resources) {
    common::Logf("[mewsconn] Error fetching resources: {}", resources.error().message);
    return std::unexpected(resources.error());
  }
  const ObjectsByID rooms = IndexByID(*resources, "Resources");
  const auto categoryOfRoom = categoriesOfRooms(*resources);

  auto reservations = s.mews->GetCheckedInReservations();
  if (!reservations) {
    common::Logf("[mewsconn] Error fetching reservations: {}", reservations.error().message);
    return std::unexpected(reservations.error());
  }
  const auto checkedIn = ObjectsOf(*reservations, "Reservations");

  // The customer is looked up the same way as on the webhook path, so both
  // record the same properties for a stay.
  std::set<std::string> customerIDs;
  for (const Json* r : checkedIn) {
    if (auto id = CustomerIDOf(*r); !id.empty()) customerIDs.insert(std::move(id));
  }
  ObjectsByID customers;
  bool customersMissing = false;
  if (!customerIDs.empty()) {
    auto answer = s.mews->GetCustomers({customerIDs.begin(), customerIDs.end()});
    if (answer) {
      customers = IndexByID(*answer, "Customers");
    } else {
      common::Logf("[mewsconn] Error fetching customers: {}", answer.error().message);
      customersMissing = true;
    }
  }

  // Room -> its checked-in reservation (a later one for the same room wins).
  std::map<std::string, const Json*> occupancy;
  std::set<std::string> current;
  for (const Json* r : checkedIn) {
    const std::string room = GetString(*r, "AssignedResourceId");
    if (room.empty()) continue;
    occupancy[room] = r;
    current.insert(GetString(*r, "Id"));
  }

  ReconcileOutcome out;
  out.customersMissing = customersMissing;
  Pending pending;
  std::size_t syncedCount = 0;
  {
    std::lock_guard lock(*s.state);
    bool changed = false;
    std::vector<std::string> gone;
    for (const auto& [id, props] : s.state->Entries()) {
      if (current.contains(id) || !s.stamps.MayDecide(id, readStart)) continue;
      common::Logf("[mewsconn] Detected checkout for reservation {}, room {}", id, props.RoomNumber);
      guestInfo g;
      g.ReservationID = id;
      g.RoomNumber = props.RoomNumber;
      pending.checkouts.push_back(std::move(g));
      gone.push_back(id);
    }
    for (const auto& id : gone) {
      s.state->Delete(id);
      s.stamps.Record(id, readStart);
      changed = true;
    }

    if (customersMissing) {
      common::LogLine(
          "[mewsconn] Customers could not be read: check-ins and guest changes wait for the next "
          "reconciliation");
    } else {
      for (const auto& [roomID, r] : occupancy) {
        const std::string id = GetString(*r, "Id");
        if (!s.stamps.MayDecide(id, readStart)) continue;
        const Json* customer = customerOf(*r, customers);
        auto room = rooms.find(roomID);
        TrackedProps props =
            TrackedPropsOf(*r, customer, room == rooms.end() ? std::string() : GetString(room->second, "Name"));
        const std::string first = customer ? GetString(*customer, "FirstName") : "";
        const std::string last = customer ? GetString(*customer, "LastName") : "";
        const TrackedProps* stored = s.state->Find(id);
        if (stored == nullptr) {
          common::Logf("[mewsconn] Detected new check-in for {} in room {}", props.GuestName, props.RoomNumber);
          pending.checkins.push_back(GuestFromProps(id, props, first, last));
        } else if (!propsEqual(*stored, props)) {
          // A moved guest's old room is cleared first, or its TV keeps
          // greeting them.
          if (!stored->RoomNumber.empty() && !props.RoomNumber.empty() && stored->RoomNumber != props.RoomNumber) {
            guestInfo moved;
            moved.ReservationID = id;
            moved.RoomNumber = stored->RoomNumber;
            pending.checkouts.push_back(std::move(moved));
          }
          Json changes = buildChanges(*stored, props);
          common::Logf("[mewsconn] Detected property change for {} in room {}: {}", props.GuestName, props.RoomNumber,
                       common::RenderValue(changes));
          pending.checkins.push_back(GuestFromProps(id, props, first, last, std::move(changes)));
        } else {
          continue;
        }
        s.state->Put(id, std::move(props));
        s.stamps.Record(id, readStart);
        changed = true;
      }
    }
    if (changed) s.state->Save();
    syncedCount = s.state->Len();
  }

  for (const auto& g : pending.checkouts) {
    (triggerGuestCheckout(s.cfg, *s.forwards, g) ? out.checkouts : out.failed)++;
  }
  for (const auto& g : pending.checkins) {
    (triggerGuestServices(s.cfg, *s.forwards, g) ? (g.Changes ? out.changes : out.checkins) : out.failed)++;
  }

  std::vector<std::pair<std::string, OrderedJson>> list;
  int occupied = 0;
  for (const Json* resource : ObjectsOf(*resources, "Resources")) {
    const std::string id = GetString(*resource, "Id");
    auto category = categoryOfRoom.find(id);
    auto stay = occupancy.find(id);
    OrderedJson room;
    room["id"] = id;
    room["name"] = GetString(*resource, "Name");
    room["state"] = GetString(*resource, "State");
    room["type"] = GetString(*resource, "Type");
    room["category"] = category == categoryOfRoom.end() ? "N/A" : category->second;
    room["is_occupied"] = stay != occupancy.end();
    room["guest"] =
        stay == occupancy.end() ? OrderedJson() : roomGuest(*stay->second, customerOf(*stay->second, customers));
    if (stay != occupancy.end()) ++occupied;
    list.emplace_back(room["name"].get<std::string>(), std::move(room));
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  OrderedJson roomList = OrderedJson::array();
  for (auto& [name, room] : list) roomList.push_back(std::move(room));
  const int total = static_cast<int>(list.size());
  // A key table: keys in ascending order, like every such reply.
  out.reply["occupied"] = occupied;
  out.reply["rooms"] = std::move(roomList);
  out.reply["synced_count"] = syncedCount;
  out.reply["timestamp"] = common::NowUTC();
  out.reply["total"] = total;
  out.reply["vacant"] = total - occupied;
  return out;
}

common::Response handleRoomStatus(const common::Request&, Services& s) {
  auto outcome = Reconcile(s);
  if (!outcome) return errorReply(500, outcome.error().message);
  return common::Response::JSON(200, outcome->reply);
}

}  // namespace velmaro::mewsconn
