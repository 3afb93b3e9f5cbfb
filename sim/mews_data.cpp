// The hotel as the simulated Mews holds it: services, categories, rooms,
// customers, companies, reservations and companions; the JSON forms Mews
// writes them in; and the scripted changes that staff would make, each
// posting its webhook.
#include <utility>

#include "mews_sim_impl.h"

namespace velmaro::sim {

using namespace mews;

// Takes no lock, although it reads companies, numbers and actual as well as r. GetReservation
// calls it with mu held.
Json MewsSimulator::Impl::reservationJSON(const Reservation& r) const {
  Json j{{"Id", r.id},
         {"ServiceId", r.serviceId},
         {"GroupId", r.groupId},
         {"EnterpriseId", enterpriseId},
         {"AccountId", r.accountId},
         {"AccountType", companies.contains(r.accountId) ? "Company" : "Customer"},
         {"Number", numbers.contains(r.id) ? numbers.at(r.id) : std::string()},
         {"State", r.state},
         {"Origin", "Distributor"},
         {"AssignedResourceId", Nullable(r.assignedResourceId)},
         {"AssignedResourceLocked", false},
         {"ScheduledStartUtc", r.scheduledStartUtc},
         {"ScheduledEndUtc", r.scheduledEndUtc},
         {"ActualStartUtc", nullptr},
         {"ActualEndUtc", nullptr},
         {"CreatedUtc", createdUtc},
         {"UpdatedUtc", r.updatedUtc}};
  // Without an entry in actual both times stay null. In this file an entry appears on check-in, on
  // check-out, or when a reservation is added as "Started".
  if (auto it = actual.find(r.id); it != actual.end()) {
    j["ActualStartUtc"] = Nullable(it->second.actualStart);
    j["ActualEndUtc"] = Nullable(it->second.actualEnd);
  }
  // Adds the two older names next to the scheduled ones, with the same values, so a client can
  // read either pair.
  if (deprecatedTimes) {
    j["StartUtc"] = r.scheduledStartUtc;
    j["EndUtc"] = r.scheduledEndUtc;
  }
  return j;
}

// Both timestamps are the fixed createdUtc. A language or name change shows in its own field and
// in the CustomerUpdated event, not in UpdatedUtc.
Json MewsSimulator::Impl::customerJSON(const Customer& c) const {
  return Json{{"Id", c.id},
              {"FirstName", c.firstName},
              {"LastName", c.lastName},
              {"LanguageCode", Nullable(c.languageCode)},
              {"Sex", Nullable(c.sex)},
              {"BirthDate", Nullable(c.birthDate)},
              {"Email", nullptr},
              {"Classifications", Json::array()},
              {"CreatedUtc", createdUtc},
              {"UpdatedUtc", createdUtc}};
}

// The id comes in separately because Room doesn't carry it; it is the key in the rooms map.
Json MewsSimulator::Impl::roomJSON(const std::string& id, const Room& room) const {
  const Resource& r = room.resource;
  Json value = Json::object();
  // Only a "Space" has floor data. Other discriminators are written with an empty Value object.
  if (r.discriminator == "Space") {
    // Without a floor number the first character of the name stands in: room "201" is on floor
    // "2". An empty name gives an empty floor, as substr(0, 1) accepts it.
    value = Json{{"FloorNumber", r.floorNumber.empty() ? r.name.substr(0, 1) : r.floorNumber},
                 {"LocationNotes", Nullable(r.locationNotes)}};
  }
  Json j{{"Id", id},
         {"EnterpriseId", enterpriseId},
         {"IsActive", true},
         {"Name", r.name},
         {"ParentResourceId", nullptr},
         {"State", r.state},
         {"Descriptions", Json::object()},
         {"Data", {{"Discriminator", r.discriminator}, {"Value", std::move(value)}}},
         {"CreatedUtc", createdUtc},
         {"UpdatedUtc", createdUtc}};
  if (resourceTypeField) {
    // A resource has no type of its own, so it takes its category's. One without a known category,
    // whose id AddResource has cleared, counts as "Room".
    auto category = categories.find(r.categoryId);
    j["Type"] = category == categories.end() ? std::string("Room") : category->second.type;
  }
  return j;
}

// The short name is the first three characters, so "Junior Suite" becomes "Jun"; a shorter name is
// used whole.
Json MewsSimulator::Impl::categoryJSON(const std::string& id, const Category& c) const {
  return Json{{"Id", id},
              {"EnterpriseId", enterpriseId},
              {"ServiceId", c.serviceId},
              {"IsActive", true},
              {"Type", c.type},
              {"Names", {{"en-US", c.name}}},
              {"ShortNames", {{"en-US", c.name.substr(0, 3)}}},
              {"Descriptions", Json::object()},
              {"Ordering", c.ordering},
              {"Capacity", 2},
              {"ExtraCapacity", 0}};
}

// Links a room to its category. The assignment id is made once in AddResource, so repeated queries
// give the same id.
Json MewsSimulator::Impl::assignmentJSON(const std::string& roomId, const Room& r) const {
  return Json{{"Id", r.assignmentId},
              {"IsActive", true},
              {"ResourceId", roomId},
              {"CategoryId", r.resource.categoryId},
              {"CreatedUtc", createdUtc}};
}

// Shared path of the reservation changes: find, change and stamp under mu, then post the event.
// The inner scope releases mu before send, so calls that need the lock, such as GetReservation,
// can run while the webhook is under way. An unknown id fails without sending anything.
common::Result<MewsSimulator::Webhook> MewsSimulator::Impl::changeReservation(
    const std::string& id, const std::function<void(Reservation&)>& change) {
  {
    std::lock_guard lock(mu);
    auto it = reservations.find(id);
    if (it == reservations.end()) return common::Fail("mews-sim: no reservation " + id);
    // The callback runs with mu held. It may write other Impl state, as CheckIn does with actual,
    // but must not lock mu itself.
    change(it->second);
    // Stamped after the callback, so even one that changes nothing moves updatedUtc forward.
    it->second.updatedUtc = common::NowUTC();
  }
  return send(Json::array({event("ServiceOrderUpdated", id)}));
}

// The customer counterpart of changeReservation, with the same locking. All resulting events go
// out together in one send.
common::Result<MewsSimulator::Webhook> MewsSimulator::Impl::changeCustomer(
    const std::string& id, const std::function<void(Customer&)>& change) {
  Json events = Json::array({event("CustomerUpdated", id)});
  {
    std::lock_guard lock(mu);
    auto it = customers.find(id);
    if (it == customers.end()) return common::Fail("mews-sim: no customer " + id);
    change(it->second);
    // Optionally reports the customer's stays as well. Only reservations whose account is this
    // customer count, and only when started or processed: with one "Started" and one "Confirmed"
    // reservation, the webhook carries CustomerUpdated and a single ServiceOrderUpdated.
    if (serviceOrderOnCustomerEdit) {
      for (const auto& [reservationId, r] : reservations) {
        if (r.accountId == id && (r.state == "Started" || r.state == "Processed")) {
          events.push_back(event("ServiceOrderUpdated", reservationId));
        }
      }
    }
  }
  return send(std::move(events));
}

std::string MewsSimulator::AddService(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  std::string id = NewID();
  impl_->services[id] = name;
  return id;
}

std::string MewsSimulator::AddCategory(const std::string& name) { return AddCategory(name, "Room"); }

std::string MewsSimulator::AddCategory(const std::string& name, const std::string& type, const std::string& serviceId) {
  std::lock_guard lock(impl_->mu);
  std::string id = NewID();
  // An unknown service id isn't an error: the category goes to the simulator's default service.
  const std::string& service = impl_->services.contains(serviceId) ? serviceId : impl_->serviceId;
  // The right side is evaluated before operator[] inserts the new entry, so ordering counts the
  // categories already there: 0 for the first, 1 for the second.
  impl_->categories[id] = Impl::Category{name, static_cast<int>(impl_->categories.size()), type, service};
  return id;
}

// Names only two fields; the others keep the defaults that Resource declares.
std::string MewsSimulator::AddRoom(const std::string& name, const std::string& categoryId) {
  return AddResource({.name = name, .categoryId = categoryId});
}

std::string MewsSimulator::AddResource(Resource resource) {
  std::lock_guard lock(impl_->mu);
  std::string id = NewID();
  // Keeps the rule that a stored room has either no category or an existing one. AddReservation
  // relies on it when it looks the category up with at().
  if (!impl_->categories.contains(resource.categoryId)) resource.categoryId.clear();
  impl_->rooms[id] = Impl::Room{std::move(resource), NewID()};
  return id;
}

// A caller may choose the id, and reusing one replaces that customer. The id is copied first
// because the customer is moved into the map.
std::string MewsSimulator::AddCustomer(Customer customer) {
  if (customer.id.empty()) customer.id = NewID();
  std::string id = customer.id;
  std::lock_guard lock(impl_->mu);
  impl_->customers[id] = std::move(customer);
  return id;
}

// The returned id can serve as a reservation's accountId; reservationJSON then reports the account
// type "Company".
std::string MewsSimulator::AddCompany(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  std::string id = NewID();
  impl_->companies[id] = name;
  return id;
}

// Fills in what the caller left empty and stores the reservation without posting a webhook. An
// empty groupId gets a group of its own, so reservations that belong together need the same
// groupId passed in.
std::string MewsSimulator::AddReservation(Reservation reservation) {
  if (reservation.id.empty()) reservation.id = NewID();
  if (reservation.updatedUtc.empty()) reservation.updatedUtc = common::NowUTC();
  if (reservation.groupId.empty()) reservation.groupId = NewID();
  std::string id = reservation.id;
  std::lock_guard lock(impl_->mu);
  // The service follows the assigned room's category. Without a known room, or with a room that
  // has no category, the default service stays.
  if (reservation.serviceId.empty()) {
    reservation.serviceId = impl_->serviceId;
    auto room = impl_->rooms.find(reservation.assignedResourceId);
    if (room != impl_->rooms.end() && !room->second.resource.categoryId.empty()) {
      reservation.serviceId = impl_->categories.at(room->second.resource.categoryId).serviceId;
    }
  }
  // A stay added as already started gets its scheduled start as the actual one, since no CheckIn
  // call will record it.
  if (reservation.state == "Started") impl_->actual[id].actualStart = reservation.scheduledStartUtc;
  // As with the category ordering, the size is read before the insertion, so the first number is
  // 1000.
  impl_->numbers[id] = std::to_string(1000 + impl_->numbers.size());
  impl_->reservations[id] = std::move(reservation);
  return id;
}

// Both ids must exist, and the first one missing names the error. This only adds the link: the
// reservation's account and updatedUtc stay as they were, and no webhook goes out.
common::Result<std::string> MewsSimulator::AddCompanion(const std::string& reservationId,
                                                        const std::string& customerId) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->reservations.contains(reservationId)) return common::Fail("mews-sim: no reservation " + reservationId);
  if (!impl_->customers.contains(customerId)) return common::Fail("mews-sim: no customer " + customerId);
  std::string id = NewID();
  impl_->companionships[id] = Impl::Companionship{customerId, reservationId};
  return id;
}

// Builds the JSON under the lock, so the result is a snapshot that later changes don't touch.
std::optional<Json> MewsSimulator::GetReservation(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->reservations.find(id);
  if (it == impl_->reservations.end()) return std::nullopt;
  return impl_->reservationJSON(it->second);
}

// The current state isn't checked: a reservation in whatever state becomes "Started", with the
// actual start set to now.
common::Result<MewsSimulator::Webhook> MewsSimulator::CheckIn(const std::string& reservationId) {
  return impl_->changeReservation(reservationId, [&](Reservation& r) {
    r.state = "Started";
    impl_->actual[r.id].actualStart = common::NowUTC();
  });
}

// Sets the actual end and leaves the actual start and the assigned room alone, so the finished
// stay still names its room.
common::Result<MewsSimulator::Webhook> MewsSimulator::CheckOut(const std::string& reservationId) {
  return impl_->changeReservation(reservationId, [&](Reservation& r) {
    r.state = "Processed";
    impl_->actual[r.id].actualEnd = common::NowUTC();
  });
}

// Changes only the assignment, not the state or times. roomId is stored as given, without a lookup
// in rooms.
common::Result<MewsSimulator::Webhook> MewsSimulator::MoveRoom(const std::string& reservationId,
                                                               const std::string& roomId) {
  return impl_->changeReservation(reservationId, [&](Reservation& r) { r.assignedResourceId = roomId; });
}

// The empty change still renews updatedUtc and posts the event, which gives a receiver an update
// with nothing new in it.
common::Result<MewsSimulator::Webhook> MewsSimulator::TouchReservation(const std::string& reservationId) {
  return impl_->changeReservation(reservationId, [](Reservation&) {});
}

// Goes through the customer, so the webhook says CustomerUpdated, and the updatedUtc of the
// customer's reservations doesn't change.
common::Result<MewsSimulator::Webhook> MewsSimulator::SetLanguage(const std::string& customerId,
                                                                  const std::string& languageCode) {
  return impl_->changeCustomer(customerId, [&](Customer& c) { c.languageCode = languageCode; });
}

// Replaces both parts; to change one, pass the current value for the other.
common::Result<MewsSimulator::Webhook> MewsSimulator::SetName(const std::string& customerId,
                                                              const std::string& firstName,
                                                              const std::string& lastName) {
  return impl_->changeCustomer(customerId, [&](Customer& c) {
    c.firstName = firstName;
    c.lastName = lastName;
  });
}
}  // namespace velmaro::sim
