/*
 * Plays the Mews Connector API over HTTPS and posts webhooks, keeping a hotel's rooms, customers
 * and reservations in maps that the public methods fill. A request goes through handle to answer,
 * which applies the rate limit, injected faults and credential check before dispatchLocked builds
 * the reply from the maps. Changes go the other way: a method edits the maps under the lock, then
 * sendMessage drops, holds or delivers a webhook naming the changed Ids. Two locks are shared, the
 * serving lock for starting and stopping and mu for the data; where both are needed, the serving
 * lock comes first.
 */
#include "mews_sim.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/log.h"
#include "common/random.h"
#include "tls_serving.h"

#include <fmt/format.h>

#ifndef VELMARO_FIXTURES_DIR
#error "VELMARO_FIXTURES_DIR must name the folder with the test TLS material"
#endif

namespace velmaro::sim {

namespace {

using common::Json;
using common::Request;
using common::Response;

constexpr std::string_view kAPIPrefix = "/api/connector/v1/";
// The limit on entries in one Id filter, tested on the list as sent, so duplicates count towards
// it.
constexpr std::size_t kMaxIDs = 1000;
constexpr int kMaxCount = 1000;
constexpr std::string_view kReservationsOperation = "reservations/getAll/2023-06-06";
// The operations that a RequestTimeout fault can hit; configuration/get is left out because it has
// no pages. dispatchLocked names the operations separately, so a new listing has to be entered in
// both places.
constexpr std::string_view kListings[] = {kReservationsOperation,      "customers/getAll",
                                          "resources/getAll",          "services/getAll",
                                          "resourceCategories/getAll", "resourceCategoryAssignments/getAll",
                                          "companionships/getAll"};

using SteadyTime = std::chrono::steady_clock::time_point;

// A UUID-shaped identifier, as Mews uses.
std::string NewID() {
  // Sixteen random bytes make 32 hex digits, cut below into groups of 8, 4, 4, 4 and 12.
  auto hex = common::RandomHex(16);
  std::string h = hex ? *hex : std::string(32, '0');
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20, 12));
}

// An access token as Mews issues them: 32 and 31 upper-case hex digits joined
// by a dash, the first 32 being the integration's Id without its dashes.
std::string NewAccessToken(const std::string& integrationId) {
  std::string first;
  for (char c : integrationId) {
    // An Id that starts "1a2b3c4d-" gives a token that starts "1A2B3C4D". The cast to unsigned
    // char is needed because toupper is undefined for negative char values.
    if (c != '-') first += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  auto hex = common::RandomHex(16);
  std::string second = hex ? hex->substr(0, 31) : std::string(31, '0');
  for (char& c : second) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return first + "-" + second;
}

// Mews's error answer: "Details" only on its development environment, so
// null here; the "Request-Id" header repeats "RequestId".
Response MewsError(int status, std::string message) {
  const std::string requestId = NewID();
  Response r =
      Response::JSON(status, Json{{"Message", std::move(message)}, {"RequestId", requestId}, {"Details", nullptr}});
  r.SetHeader("Request-Id", requestId);
  return r;
}

// Thrown by request checks; becomes the error answer.
struct Refusal {
  // The HTTP status of the answer. Only the catch in answer turns a Refusal into a reply, so
  // checks that throw one must run beneath dispatchLocked.
  int status;
  std::string message;
};

// The two overloads treat empty text differently: a plain string that is empty becomes JSON null,
// while an optional that holds an empty string stays "".
Json Nullable(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }
Json Nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// An optional list of texts: absent or null gives nullopt.
std::optional<std::set<std::string>> IDFilter(const Json& body, const std::string& key, bool required = false) {
  // nullopt means "do not filter", whereas an empty array gives an empty set that matches nothing.
  // With `required` the result is never nullopt, and callers rely on that when they dereference it
  // unchecked.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    if (required) throw Refusal{400, fmt::format("{} is required.", key)};
    return std::nullopt;
  }
  if (!it->is_array()) throw Refusal{400, fmt::format("{} must be an array.", key)};
  if (it->empty() && required) throw Refusal{400, fmt::format("{} must contain at least 1 item.", key)};
  if (it->size() > kMaxIDs) throw Refusal{400, fmt::format("{} must contain at most {} items.", key, kMaxIDs)};
  std::set<std::string> ids;
  for (const auto& v : *it) {
    if (!v.is_string()) throw Refusal{400, fmt::format("{} must hold texts.", key)};
    ids.insert(v.get<std::string>());
  }
  return ids;
}

struct Interval {
  common::TimePoint start;
  common::TimePoint end;
};

// A time filter {"StartUtc","EndUtc"}: both required, at most three months.
std::optional<Interval> TimeFilter(const Json& body, const std::string& key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) throw Refusal{400, fmt::format("{} must be an object.", key)};
  auto start = common::ParseRFC3339(common::GetString(*it, "StartUtc"));
  auto end = common::ParseRFC3339(common::GetString(*it, "EndUtc"));
  if (!start || !end) throw Refusal{400, fmt::format("{} needs StartUtc and EndUtc.", key)};
  if (*end < *start) throw Refusal{400, fmt::format("{}: EndUtc is before StartUtc.", key)};
  using namespace std::chrono;
  // The limit is counted in calendar months and keeps the time of day: a start of 15 January 10:00
  // allows an end up to 15 April 10:00. If the target month lacks the day, sys_days rolls over
  // into the next month, so 30 November 2023 reaches to 1 March 2024.
  const auto startDay = floor<days>(*start);
  const year_month_day ymd{startDay};
  const auto limit = sys_days{ymd + months(3)} + (*start - startDay);
  if (*end > limit) throw Refusal{400, fmt::format("{}: the interval must not exceed 3 months.", key)};
  return Interval{*start, *end};
}

// Both ends of the interval count as inside. A stamp that does not parse matches no interval.
bool Within(const std::string& stamp, const Interval& interval) {
  auto t = common::ParseRFC3339(stamp);
  return t && *t >= interval.start && *t <= interval.end;
}

// cursor is the Id of the last item on the page before; empty asks for the first page.
struct Limitation {
  int count;
  std::string cursor;
};

// Every listing calls this before it reads its filters, so a request that lacks both is told about
// the Limitation first.
Limitation LimitationOf(const Json& body) {
  auto it = body.find("Limitation");
  if (it == body.end() || !it->is_object()) throw Refusal{400, "Limitation is required."};
  auto count = it->find("Count");
  if (count == it->end() || !count->is_number_integer()) throw Refusal{400, "Limitation.Count is required."};
  // Read as 64 bits and range-checked before the cast to int, so a huge Count is refused instead
  // of wrapping.
  const auto n = count->get<int64_t>();
  if (n < 1 || n > kMaxCount) throw Refusal{400, fmt::format("Limitation.Count must be between 1 and {}.", kMaxCount)};
  return Limitation{static_cast<int>(n), common::GetString(*it, "Cursor")};
}

// One page of `items` (ordered by Id, or by Id descending when
// `newestFirst`): those after the cursor in that order, at most Count.
std::vector<Json> PageOf(const std::map<std::string, Json>& items, const Limitation& limitation, bool newestFirst) {
  // With Ids a, b, c, d and a Count of 2, the first page is a, b; cursor "b" then gives c, d, and
  // cursor "d" gives an empty page.
  std::vector<Json> page;
  auto full = [&] { return static_cast<int>(page.size()) >= limitation.count; };
  if (newestFirst) {
    // A reverse iterator made from lower_bound starts at the entry before it, which leaves the
    // cursor's own item out. After the page d, c the cursor "c" goes on with b. The cursor's item
    // need not exist any more.
    auto start = limitation.cursor.empty() ? items.end() : items.lower_bound(limitation.cursor);
    for (auto it = std::make_reverse_iterator(start); it != items.rend() && !full(); ++it) page.push_back(it->second);
    return page;
  }
  auto it = limitation.cursor.empty() ? items.begin() : items.upper_bound(limitation.cursor);
  for (; it != items.end() && !full(); ++it) page.push_back(it->second);
  return page;
}

// The last page with items still carries a cursor. A client learns that it is done from the next,
// empty page, whose cursor is null.
Json CursorOf(const std::vector<Json>& page) { return page.empty() ? Json(nullptr) : page.back()["Id"]; }

// A missing Extent, or one that is not an object, counts as not asking; the listings that insist
// on an Extent check for it themselves.
bool ExtentFlag(const Json& body, std::string_view key) {
  auto extent = body.find("Extent");
  return extent != body.end() && extent->is_object() && common::GetBool(*extent, key, false);
}

bool IsListing(const std::string& operation) {
  return std::find(std::begin(kListings), std::end(kListings), operation) != std::end(kListings);
}

// "Limitation.Count" as asked for; 0 when it is missing or not a number.
int64_t RequestedCount(const Json& body) {
  auto it = body.find("Limitation");
  if (it == body.end() || !it->is_object()) return 0;
  auto count = it->find("Count");
  return count != it->end() && count->is_number_integer() ? count->get<int64_t>() : 0;
}

// Whether a fault concerns this request at all, before its skip and count.
bool Matches(const MewsSimulator::FaultSpec& rule, const std::string& operation, const Json& body) {
  using Fault = MewsSimulator::Fault;
  // DropWebhooks concerns messages, not requests, and is handled in dropWebhookLocked.
  switch (rule.fault) {
    case Fault::None:
    case Fault::DropWebhooks:
      return false;
    case Fault::EmptyListing:
      // Without an operation of its own this fault hits only the reservations listing, whereas the
      // other request faults then hit every operation they can apply to.
      return operation == (rule.operation.empty() ? kReservationsOperation : std::string_view(rule.operation));
    case Fault::RequestTimeout:
      // maxCount is the largest page that still works: with 100, a request for 100 items passes
      // and one for 101 times out. Zero makes a listing of any size time out.
      if (!IsListing(operation) || (rule.maxCount > 0 && RequestedCount(body) <= rule.maxCount)) return false;
      break;
    case Fault::Status500:
    case Fault::RateLimited:
    case Fault::Slow:
    case Fault::Garbage:
    case Fault::JSONNull:
      break;
  }
  return rule.operation.empty() || rule.operation == operation;
}

// A listing's answer with every list in it emptied and no cursor.
void EmptyLists(Json& answer) {
  // Only lists at the top level are emptied; a field that is null stays null, so the answer keeps
  // its shape.
  for (auto item : answer.items()) {
    if (item.value().is_array()) item.value() = Json::array();
  }
  answer["Cursor"] = nullptr;
}

}  // namespace

struct MewsSimulator::Impl {
  // The webhook address and secret change under mu, the certificate files under the serving lock.
  Options options;

  // The certificate and key given at construction, once UseCertificate changed them.
  std::string startCert;
  std::string startKey;

  // Guards the records, switches, logs and queues below. Methods whose names end in Locked expect
  // the caller to hold it, except startResenderLocked and stopResenderLocked, which mean the
  // serving lock and take mu themselves. It is not held while a webhook is posted.
  mutable std::mutex mu;
  std::condition_variable wake;  // interrupts Slow answers
  bool interrupt = false;

  struct ActiveFault {
    FaultSpec rule;
    // Counts every request that matched, including those skipped before the fault begins to act.
    int seen = 0;
  };
  std::vector<ActiveFault> faults;
  bool categoryExtents = true;
  bool deprecatedTimes = true;
  bool resourceTypeField = true;
  bool newestFirst = false;
  bool echoTokenInErrors = false;

  // Rate limit: when each access token's accepted requests came, oldest first.
  int rateLimit = 0;
  std::chrono::milliseconds rateWindow{0};
  std::map<std::string, std::deque<SteadyTime>> accepted;

  bool serviceOrderOnCustomerEdit = false;
  bool extraEvents = false;
  bool holding = false;
  std::vector<Webhook> heldMessages;

  // Re-sends wait here for the resender thread, which is started and joined
  // under the serving lock; `resending` says whether it runs.
  std::optional<std::chrono::milliseconds> resendDelay;
  // Ordered by due time, so begin() is the next one to send; a multimap keeps two messages that
  // fall due at the same instant.
  std::multimap<SteadyTime, Webhook> pendingResends;
  bool resending = false;
  bool resendStop = false;
  std::condition_variable resendWake;
  std::thread resender;

  std::string enterpriseId = NewID();
  std::string integrationId = NewID();
  std::string serviceId = NewID();  // accommodation
  std::string createdUtc = common::NowUTC();
  std::string timeZone = "UTC";
  // Another hotel that uses the same integration client.
  std::string foreignEnterpriseId = NewID();
  std::string foreignIntegrationId = NewID();

  // serviceId is a key of `services`; AddCategory sees to that.
  struct Category {
    std::string name;
    int ordering = 0;
    std::string type = "Room";
    std::string serviceId;
  };
  struct Room {
    Resource resource;
    // Made once when the room is added, so the assignment keeps its Id from one query to the next
    // and paging by Id works.
    std::string assignmentId;
  };
  // Initialised from serviceId, which must therefore stay declared above this member.
  std::map<std::string, std::string> services = {{serviceId, "Accommodation"}};  // Id -> name
  std::map<std::string, Category> categories;
  std::map<std::string, Room> rooms;
  std::map<std::string, Customer> customers;
  std::map<std::string, std::string> companies;  // Id -> name
  std::map<std::string, Reservation> reservations;
  struct Companionship {
    std::string customerId, reservationId;
  };
  std::map<std::string, Companionship> companionships;
  struct StayTimes {
    std::string actualStart, actualEnd;
  };
  // Keyed by reservation Id and filled by AddReservation, CheckIn and CheckOut. A reservation
  // without an entry shows null for both times.
  std::map<std::string, StayTimes> actual;
  std::map<std::string, std::string> numbers;  // reservation Id -> its "Number"

  std::vector<RecordedRequest> requests;
  std::vector<Webhook> webhooks;
  // Trusts the test authority too, so webhooks can go to an https address
  // on loopback (a hotel group's relay) as well as to the connector.
  std::unique_ptr<common::HttpClient> webhookClient = std::make_unique<common::HttpClient>(
      common::ClientOptions{.timeout = std::chrono::seconds(10), .caFile = MewsSimulator::TestCAFile()});

  // --- JSON forms ---

  Json reservationJSON(const Reservation& r) const {
    // AccountType is derived: an account counts as a company only if its Id was added through
    // AddCompany; any other Id is reported as a customer.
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
    if (auto it = actual.find(r.id); it != actual.end()) {
      j["ActualStartUtc"] = Nullable(it->second.actualStart);
      j["ActualEndUtc"] = Nullable(it->second.actualEnd);
    }
    // The older field names repeat the scheduled times; switched off, a client has to manage with
    // the Scheduled fields alone.
    if (deprecatedTimes) {
      j["StartUtc"] = r.scheduledStartUtc;
      j["EndUtc"] = r.scheduledEndUtc;
    }
    return j;
  }

  Json customerJSON(const Customer& c) const {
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

  Json roomJSON(const std::string& id, const Room& room) const {
    const Resource& r = room.resource;
    Json value = Json::object();
    if (r.discriminator == "Space") {
      // With no floor given, the first character of the name stands in, so room "201" is on floor
      // "2". Resources that are not a "Space" keep an empty Value object.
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
      auto category = categories.find(r.categoryId);
      // The type comes from the category, and a room without one counts as "Room".
      j["Type"] = category == categories.end() ? std::string("Room") : category->second.type;
    }
    return j;
  }

  Json categoryJSON(const std::string& id, const Category& c) const {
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

  Json assignmentJSON(const std::string& roomId, const Room& r) const {
    return Json{{"Id", r.assignmentId},
                {"IsActive", true},
                {"ResourceId", roomId},
                {"CategoryId", r.resource.categoryId},
                {"CreatedUtc", createdUtc}};
  }

  // --- operations (caller holds mu) ---

  Json configurationLocked() const {
    return Json{{"NowUtc", common::NowUTC()},
                {"Enterprise",
                 {{"Id", enterpriseId},
                  {"Name", options.hotelName},
                  {"TimeZoneIdentifier", timeZone},
                  {"DefaultLanguageCode", "en-US"},
                  {"Currencies", Json::array({{{"Currency", "EUR"}, {"IsDefault", true}}})}}}};
  }

  Json reservationsLocked(const Json& body) const {
    const auto limitation = LimitationOf(body);
    const auto ids = IDFilter(body, "ReservationIds");
    const auto states = IDFilter(body, "States");
    const auto updated = TimeFilter(body, "UpdatedUtc");
    const auto colliding = TimeFilter(body, "CollidingUtc");
    const auto scheduledStart = TimeFilter(body, "ScheduledStartUtc");
    const auto scheduledEnd = TimeFilter(body, "ScheduledEndUtc");
    // Mews documents every filter as optional; States alone selects every
    // reservation in those states. A request with no filter at all is refused.
    if (!ids && !states && !updated && !colliding && !scheduledStart && !scheduledEnd) {
      throw Refusal{400,
                    "At least one of ReservationIds, States, UpdatedUtc, CollidingUtc, ScheduledStartUtc or "
                    "ScheduledEndUtc is required."};
    }
    // Filters combine with "and": a reservation must pass every one that was sent. All matches are
    // gathered first and cut into a page afterwards, so a cursor works with any filter.
    std::map<std::string, Json> selected;
    for (const auto& [id, r] : reservations) {
      if (ids && !ids->contains(id)) continue;
      if (states && !states->contains(r.state)) continue;
      if (updated && !Within(r.updatedUtc, *updated)) continue;
      if (scheduledStart && !Within(r.scheduledStartUtc, *scheduledStart)) continue;
      if (scheduledEnd && !Within(r.scheduledEndUtc, *scheduledEnd)) continue;
      if (colliding) {
        auto start = common::ParseRFC3339(r.scheduledStartUtc);
        auto end = common::ParseRFC3339(r.scheduledEndUtc);
        // Strict comparison on both sides, so touching is not colliding: a stay from 1 to 3 May
        // does not match an interval from 3 to 5 May, because its end is not after the interval's
        // start. Stays whose times do not parse are left out.
        if (!start || !end || !(*start<colliding->end&& * end> colliding->start)) continue;
      }
      selected.emplace(id, reservationJSON(r));
    }
    auto page = PageOf(selected, limitation, newestFirst);
    return Json{{"Reservations", page}, {"Cursor", CursorOf(page)}};
  }

  Json customersLocked(const Json& body) const {
    const auto limitation = LimitationOf(body);
    const auto ids = IDFilter(body, "CustomerIds");
    if (body.find("Extent") == body.end()) throw Refusal{400, "Extent is required."};
    std::map<std::string, Json> selected;
    // Without the Customers flag the request is still valid but answers an empty list and a null
    // cursor.
    if (ExtentFlag(body, "Customers")) {
      for (const auto& [id, c] : customers) {
        if (!ids || ids->contains(id)) selected.emplace(id, customerJSON(c));
      }
    }
    auto page = PageOf(selected, limitation, newestFirst);
    return Json{{"Customers", page}, {"Documents", Json::array()}, {"Cursor", CursorOf(page)}};
  }

  Json resourcesLocked(const Json& body) const {
    const auto limitation = LimitationOf(body);
    const auto ids = IDFilter(body, "ResourceIds");
    std::map<std::string, Json> selected;
    for (const auto& [id, r] : rooms) {
      if (!ids || ids->contains(id)) selected.emplace(id, roomJSON(id, r));
    }
    // The page is cut from the resources alone; categories and assignments follow from the rooms
    // on this page, not from the whole hotel.
    auto page = PageOf(selected, limitation, newestFirst);
    Json categoryList = Json::array();
    Json assignmentList = Json::array();
    if (categoryExtents) {
      // A set, because several rooms on a page may share a category that must be listed once.
      std::set<std::string> used;
      for (const auto& resource : page) {
        const Room& room = rooms.at(resource["Id"].get<std::string>());
        if (room.resource.categoryId.empty()) continue;
        used.insert(room.resource.categoryId);
        if (ExtentFlag(body, "ResourceCategoryAssignments")) {
          assignmentList.push_back(assignmentJSON(resource["Id"].get<std::string>(), room));
        }
      }
      if (ExtentFlag(body, "ResourceCategories")) {
        // at() finds each Id, since AddResource clears category Ids it does not know and
        // categories are never removed.
        for (const auto& id : used) categoryList.push_back(categoryJSON(id, categories.at(id)));
      }
    }
    // The cursor moves on even when the Resources flag is off, so a client can page through
    // categories or assignments alone.
    Json answer{{"Resources", ExtentFlag(body, "Resources") ? Json(page) : Json::array()},
                {"ResourceCategories", categoryList},
                {"ResourceCategoryAssignments", assignmentList},
                {"ResourceCategoryImageAssignments", Json::array()},
                {"ResourceFeatures", Json::array()},
                {"ResourceFeatureAssignments", Json::array()},
                {"Cursor", CursorOf(page)}};
    return answer;
  }

  Json servicesLocked(const Json& body) const {
    const auto limitation = LimitationOf(body);
    const auto ids = IDFilter(body, "ServiceIds");
    std::map<std::string, Json> selected;
    for (const auto& [id, name] : services) {
      if (ids && !ids->contains(id)) continue;
      selected.emplace(id, Json{{"Id", id},
                                {"EnterpriseId", enterpriseId},
                                {"IsActive", true},
                                {"Name", name},
                                {"Names", {{"en-US", name}}},
                                {"Data", {{"Discriminator", "Bookable"}, {"Value", Json::object()}}},
                                {"CreatedUtc", createdUtc},
                                {"UpdatedUtc", createdUtc}});
    }
    auto page = PageOf(selected, limitation, newestFirst);
    return Json{{"Services", page}, {"Cursor", CursorOf(page)}};
  }

  Json categoriesLocked(const Json& body) const {
    const auto limitation = LimitationOf(body);
    const auto serviceIds = IDFilter(body, "ServiceIds", /*required=*/true);
    const auto ids = IDFilter(body, "ResourceCategoryIds");
    std::map<std::string, Json> selected;
    for (const auto& [id, c] : categories) {
      // serviceIds can be dereferenced here because it was read as required; the second filter is
      // optional and only narrows the result.
      if (serviceIds->contains(c.serviceId) && (!ids || ids->contains(id))) selected.emplace(id, categoryJSON(id, c));
    }
    auto page = PageOf(selected, limitation, newestFirst);
    return Json{{"ResourceCategories", page}, {"Cursor", CursorOf(page)}};
  }

  Json assignmentsLocked(const Json& body) const {
    const auto limitation = LimitationOf(body);
    const auto categoryIds = IDFilter(body, "ResourceCategoryIds", /*required=*/true);
    const auto resourceIds = IDFilter(body, "ResourceIds");
    std::map<std::string, Json> selected;
    for (const auto& [id, room] : rooms) {
      const std::string& categoryId = room.resource.categoryId;
      if (categoryId.empty() || !categoryIds->contains(categoryId)) continue;
      if (resourceIds && !resourceIds->contains(id)) continue;
      // Keyed by the assignment's Id and not the room's, since PageOf orders by this key and the
      // cursor is taken from the "Id" field; the two have to agree.
      selected.emplace(room.assignmentId, assignmentJSON(id, room));
    }
    auto page = PageOf(selected, limitation, newestFirst);
    return Json{{"ResourceCategoryAssignments", page}, {"Cursor", CursorOf(page)}};
  }

  // Mews wants one of the customer, reservation or group filters; the
  // companionship Ids alone do not do.
  Json companionshipsLocked(const Json& body) const {
    const auto limitation = LimitationOf(body);
    if (body.find("Extent") == body.end()) throw Refusal{400, "Extent is required."};
    const auto ids = IDFilter(body, "CompanionshipIds");
    const auto reservationIds = IDFilter(body, "ReservationIds");
    const auto customerIds = IDFilter(body, "CustomerIds");
    const auto groupIds = IDFilter(body, "ReservationGroupIds");
    if (!reservationIds && !customerIds && !groupIds) {
      throw Refusal{400, "At least one of CustomerIds, ReservationIds or ReservationGroupIds is required."};
    }
    std::map<std::string, Json> selected;
    for (const auto& [id, c] : companionships) {
      // at() cannot fail: AddCompanion checks that the reservation exists, and reservations are
      // never removed.
      const Reservation& r = reservations.at(c.reservationId);
      if (ids && !ids->contains(id)) continue;
      if (reservationIds && !reservationIds->contains(c.reservationId)) continue;
      if (customerIds && !customerIds->contains(c.customerId)) continue;
      if (groupIds && !groupIds->contains(r.groupId)) continue;
      selected.emplace(id, Json{{"Id", id},
                                {"CustomerId", c.customerId},
                                {"ReservationGroupId", r.groupId},
                                {"ReservationId", c.reservationId}});
    }
    auto page = PageOf(selected, limitation, newestFirst);
    // Stays null when the customers were not asked for, which a client can tell from an empty
    // list.
    Json customerList = nullptr;
    if (ExtentFlag(body, "Customers")) {
      std::set<std::string> seen;
      customerList = Json::array();
      for (const auto& c : page) {
        const std::string id = c["CustomerId"].get<std::string>();
        // insert reports whether the Id is new, so a customer who accompanies two reservations on
        // this page is listed once.
        if (seen.insert(id).second) customerList.push_back(customerJSON(customers.at(id)));
      }
    }
    return Json{{"Companionships", page},
                {"Customers", std::move(customerList)},
                {"Reservations", nullptr},
                {"ReservationGroups", nullptr},
                {"Cursor", CursorOf(page)}};
  }

  // Reached only after the credentials were accepted, so an unknown operation with a wrong token
  // answers 401, not 404.
  Json dispatchLocked(const std::string& operation, const Json& body) const {
    if (operation == "configuration/get") return configurationLocked();
    if (operation == "reservations/getAll/2023-06-06") return reservationsLocked(body);
    if (operation == "customers/getAll") return customersLocked(body);
    if (operation == "resources/getAll") return resourcesLocked(body);
    if (operation == "services/getAll") return servicesLocked(body);
    if (operation == "resourceCategories/getAll") return categoriesLocked(body);
    if (operation == "resourceCategoryAssignments/getAll") return assignmentsLocked(body);
    if (operation == "companionships/getAll") return companionshipsLocked(body);
    throw Refusal{404, fmt::format("Operation {} not found.", operation)};
  }

  // Counts one matching request (or webhook) against the fault's skip and
  // count; whether the fault applies to it.
  static bool take(ActiveFault& f) {
    // With skip 1 and count 2 the first match passes, the second and third get the fault and the
    // fourth passes again. A negative count never runs out.
    const int n = f.seen++;
    return n >= f.rule.skip && (f.rule.count < 0 || n - f.rule.skip < f.rule.count);
  }

  // The fault for this request, if any. Every fault that matches counts it.
  std::optional<FaultSpec> faultForLocked(const std::string& operation, const Json& body) {
    std::optional<FaultSpec> chosen;
    for (auto& f : faults) {
      // take runs before the test of `chosen`, so later faults that match are counted even when an
      // earlier one wins. The fault added first has precedence.
      if (Matches(f.rule, operation, body) && take(f) && !chosen) chosen = f.rule;
    }
    return chosen;
  }

  // Whether to drop the next webhook message; counts it.
  bool dropWebhookLocked() {
    bool drop = false;
    for (auto& f : faults) {
      // There is no early exit, so that every DropWebhooks fault counts this message. The rule's
      // operation plays no part here.
      if (f.rule.fault == Fault::DropWebhooks && take(f)) drop = true;
    }
    return drop;
  }

  // Counts the request against its token's window; when the window is full,
  // the whole seconds until a place frees up (the request is not counted).
  std::optional<int64_t> rateLimitLocked(const std::string& token) {
    if (rateLimit <= 0) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    // Creates an empty queue for a token seen for the first time. The limit is applied before the
    // credentials are checked, so wrong tokens have windows of their own.
    auto& times = accepted[token];
    while (!times.empty() && times.front() + rateWindow <= now) times.pop_front();
    if (std::cmp_less(times.size(), rateLimit)) {
      times.push_back(now);
      return std::nullopt;
    }
    // The place that frees up first decides the wait. With a limit of 2 in 10 s and requests
    // accepted at 0 s and 4 s, one at 7 s is told to wait 3 s, and one at 9.7 s has its 0.3 s
    // rounded up to 1.
    const auto frees = times[times.size() - static_cast<std::size_t>(rateLimit)] + rateWindow;
    const auto wait = std::chrono::ceil<std::chrono::seconds>(frees - now).count();
    return std::max<int64_t>(1, wait);
  }

  // Decides the reply in a fixed order: rate limit, injected fault, credentials, Client field,
  // then the operation itself. Faults therefore also hit requests with a wrong token, and a
  // request refused by the rate limit uses up no fault.
  Response answer(const std::string& operation, const Json& body) {
    std::optional<int64_t> retryAfter;
    std::optional<FaultSpec> fault;
    bool echoToken = false;
    {
      // The decisions are copied out under the lock, which is then released, because building the
      // answer below takes mu again and a std::mutex cannot be locked twice by one thread.
      std::lock_guard lock(mu);
      retryAfter = rateLimitLocked(common::GetString(body, "AccessToken"));
      if (!retryAfter) fault = faultForLocked(operation, body);
      echoToken = echoTokenInErrors;
    }
    if (retryAfter) {
      Response r = MewsError(429, "Too many requests: the rate limit of this access token is exceeded.");
      r.SetHeader("Retry-After", std::to_string(*retryAfter));
      return r;
    }
    bool emptyListing = false;
    if (fault) {
      switch (fault->fault) {
        case Fault::Slow: {
          std::unique_lock lock(mu);
          // Waiting releases mu, so other requests are served meanwhile. A stop sets interrupt and
          // ends the delay early; either way the request then goes on to its normal answer.
          wake.wait_for(lock, fault->delay, [&] { return interrupt; });
          break;
        }
        case Fault::Status500:
          return MewsError(500, "Internal server error.");
        case Fault::RateLimited: {
          Response r = MewsError(429, "Too many requests.");
          r.SetHeader("Retry-After", std::to_string(fault->retryAfterSeconds));
          return r;
        }
        case Fault::Garbage:
          return Response::Text(200, "<html><body>Service Unavailable</body></html>", "application/json");
        case Fault::JSONNull:
          return Response::Text(200, "null", "application/json; charset=utf-8");
        case Fault::RequestTimeout:
          return MewsError(408, "Request timeout. Use a shorter time interval or a smaller Limitation.Count.");
        case Fault::EmptyListing:
          // Only noted here and applied after the operation has run, so a bad token or a malformed
          // filter is still refused as usual.
          emptyListing = true;
          break;
        case Fault::None:
        case Fault::DropWebhooks:
          break;
      }
    }
    if (common::GetString(body, "ClientToken") != options.clientToken ||
        common::GetString(body, "AccessToken") != options.accessToken) {
      if (echoToken) {
        return MewsError(
            401, fmt::format("Invalid ClientToken or AccessToken: {}.", common::GetString(body, "AccessToken")));
      }
      return MewsError(401, "Invalid ClientToken or AccessToken.");
    }
    if (common::GetString(body, "Client").empty()) return MewsError(400, "Client is required.");
    try {
      // The lock lies inside the try block, so it is already released when the handler below
      // builds the error answer.
      std::lock_guard lock(mu);
      Json result = dispatchLocked(operation, body);
      if (emptyListing && result.contains("Cursor")) EmptyLists(result);
      return Response::JSON(200, result);
    } catch (const Refusal& refusal) {
      return MewsError(refusal.status, refusal.message);
    }
  }

  Response handle(const Request& request) {
    // A wrong path or method returns at once and is not recorded, unlike a body that fails to
    // parse, which is logged below.
    if (!request.path.starts_with(kAPIPrefix)) return MewsError(404, "Not found.");
    if (request.method != "POST") return MewsError(405, "Only POST is supported.");
    const std::string operation = request.path.substr(kAPIPrefix.size());
    auto parsed = common::ParseJSON(request.body);
    const bool isObject = parsed && parsed->is_object();
    // Anything but a JSON object is recorded as an empty object together with its 400.
    Json body = isObject ? std::move(*parsed) : Json::object();
    Response response = isObject ? answer(operation, body) : MewsError(400, "Invalid JSON.");
    // Error answers already carry the Id that their body repeats, so it is kept; the others get a
    // fresh one.
    if (!common::FindHeader(response.headers, "Request-Id")) response.SetHeader("Request-Id", NewID());
    // Taken only now because answer locks mu itself. Requests are therefore logged in the order
    // they finish, which a Slow fault can make differ from the order they came. Moving the body is
    // possible since nothing reads it any more.
    std::lock_guard lock(mu);
    requests.push_back(RecordedRequest{operation, std::move(body), response.status});
    return response;
  }

  // --- webhooks ---

  std::string webhookURLLocked() const {
    std::string url = options.webhookURL;
    if (!options.webhookSecret.empty() && !url.empty()) {
      // The secret is form-encoded as the value of an empty key and the leading '=' is cut off. An
      // address that already has a query gets "&Token=", any other "?Token=".
      url += (url.find('?') == std::string::npos ? "?Token=" : "&Token=") +
             common::FormEncode({{"", options.webhookSecret}}).substr(1);
    }
    return url;
  }

  // The message for `events` from a hotel's integration, with unrelated and
  // repeated events when asked.
  Json messageLocked(Json events, const std::string& enterprise, const std::string& integration) const {
    // One ServiceOrderUpdated event S becomes four: a CustomerUpdated with a random Id, S, a
    // ResourceUpdated with a random Id, and S again. The receiver has to ignore Ids it does not
    // know and cope with repeats inside one message.
    if (extraEvents) {
      Json mixed = Json::array({event("CustomerUpdated", NewID())});
      for (const auto& e : events) mixed.push_back(e);
      mixed.push_back(event("ResourceUpdated", NewID()));
      for (const auto& e : events) {
        if (common::GetString(e, "Discriminator") == "ServiceOrderUpdated") mixed.push_back(e);
      }
      events = std::move(mixed);
    }
    return Json{{"EnterpriseId", enterprise}, {"IntegrationId", integration}, {"Events", std::move(events)}};
  }

  // The connector's status, 0 when it could not be reached or there is no address.
  int post(const Webhook& hook) {
    // Called without mu, because the receiver may query this simulator before it answers the
    // webhook, and those requests need the lock. The client's timeout bounds the wait at 10 s.
    if (hook.url.empty()) return 0;
    auto reply = webhookClient->Post(hook.url, "application/json", common::WriteJSON(hook.body));
    return reply ? static_cast<int>(reply->status) : 0;
  }

  void scheduleResendLocked(const Webhook& hook) {
    // Nothing is queued unless the resender runs, as no thread would ever empty the queue
    // otherwise.
    if (!resendDelay || !resending || hook.url.empty()) return;
    pendingResends.emplace(std::chrono::steady_clock::now() + *resendDelay,
                           Webhook{.url = hook.url, .body = hook.body, .resent = true});
    resendWake.notify_all();
  }

  // Posts a message (outside the lock) and records the delivery.
  Webhook deliver(Webhook hook) {
    // The post comes first, so the log entry holds the final status. A re-send is planned whatever
    // that status is, which gives the receiver duplicates of messages it has already accepted.
    hook.status = post(hook);
    std::lock_guard lock(mu);
    webhooks.push_back(hook);
    scheduleResendLocked(hook);
    return hook;
  }

  // Integration webhooks: Data for `action` as Mews documents it.
  Json integrationDataLocked(const std::string& action) const {
    const Json integration{{"Id", integrationId}, {"Name", "Velmaro"}};
    if (action == "IntegrationCreated") {
      return Json{{"Enterprise", {{"Id", enterpriseId}, {"Name", options.hotelName}}},
                  {"Service", {{"Id", serviceId}, {"Name", services.at(serviceId)}}},
                  {"Requestor", nullptr},
                  {"AccessToken", NewAccessToken(integrationId)},
                  {"CreatedUtc", common::NowUTC()},
                  {"IsEnabled", true},
                  {"Integration", integration}};
    }
    if (action == "IntegrationApiKeyCreated") {
      return Json{{"Integration", integration}, {"ApiKey", NewAccessToken(integrationId)}};
    }
    if (action == "IntegrationDeleted") return Json{{"DeletedUtc", common::NowUTC()}, {"Integration", integration}};
    // Any other action gets a payload that names the integration only; SendIntegrationWebhook can
    // add to it.
    return Json{{"Integration", integration}};
  }

  // Sends a General webhook with `events` from this hotel or the other one.
  Webhook send(Json events, bool foreign = false) {
    // Moving events out of the lambda works because sendMessage calls the builder exactly once.
    return sendMessage([&] {
      return foreign ? messageLocked(std::move(events), foreignEnterpriseId, foreignIntegrationId)
                     : messageLocked(std::move(events), enterpriseId, integrationId);
    });
  }

  // Sends (or drops, or holds) the message `buildLocked` makes under the lock.
  Webhook sendMessage(const std::function<Json()>& buildLocked) {
    Webhook hook;
    {
      std::lock_guard lock(mu);
      // Address, secret and body are fixed at this moment. A message that is held or re-sent later
      // still goes to this address, even if SetWebhookTarget was called in between.
      hook.url = webhookURLLocked();
      hook.body = buildLocked();
      hook.dropped = dropWebhookLocked();
      // Dropping wins over holding, so a dropped message never reaches the held queue. A held one
      // is logged here and a second time when it is released and delivered.
      hook.held = !hook.dropped && holding;
      if (hook.dropped || hook.held) {
        webhooks.push_back(hook);
        // A dropped message is one Mews failed to deliver: it tries again.
        if (hook.dropped) scheduleResendLocked(hook);
        if (hook.held) heldMessages.push_back(hook);
        return hook;
      }
    }
    return deliver(std::move(hook));
  }

  std::vector<Webhook> release(bool reverse) {
    std::vector<Webhook> batch;
    {
      std::lock_guard lock(mu);
      // Ending the hold and taking the queue happen under one lock, so no message can slip into
      // the queue after it was emptied. New messages go out directly and may overtake the batch.
      holding = false;
      batch.swap(heldMessages);
    }
    // Newest first, to let a receiver show that it copes with messages out of order.
    if (reverse) std::reverse(batch.begin(), batch.end());
    std::vector<Webhook> delivered;
    for (auto& hook : batch) {
      hook.held = false;
      delivered.push_back(deliver(std::move(hook)));
    }
    return delivered;
  }

  void resendLoop() {
    std::unique_lock lock(mu);
    while (!resendStop) {
      if (pendingResends.empty()) {
        // Waiting releases mu. Each wake-up goes back to the top of the loop, so a stop, a new
        // entry and a spurious wake-up are all handled by the same tests.
        resendWake.wait(lock);
        continue;
      }
      auto next = pendingResends.begin();
      // A copy: the entry may be gone when the wait ends.
      const SteadyTime due = next->first;
      if (std::chrono::steady_clock::now() < due) {
        resendWake.wait_until(lock, due);
        continue;
      }
      // Moved out and erased before unlocking, because stopResenderLocked may clear the queue
      // during the post and leave `next` dangling.
      Webhook hook = std::move(next->second);
      pendingResends.erase(next);
      lock.unlock();
      hook.status = post(hook);
      lock.lock();
      // Recorded directly and not through deliver, which would plan another re-send; so each
      // message is repeated once at most.
      webhooks.push_back(std::move(hook));
    }
  }

  // Both with the serving lock held.
  void startResenderLocked() {
    // Start and SetWebhookResend may both ask for the thread. Assigning to a std::thread that is
    // still joinable would end the program.
    if (resender.joinable()) return;
    {
      std::lock_guard lock(mu);
      // Reset before the thread is created, or after an earlier stop the loop would end at once.
      resendStop = false;
      resending = true;
    }
    resender = std::thread([this] { resendLoop(); });
  }

  void stopResenderLocked() {
    {
      std::lock_guard lock(mu);
      resendStop = true;
      // Stops new entries from being queued, while those still waiting are discarded unsent.
      resending = false;
      pendingResends.clear();
    }
    resendWake.notify_all();
    // Joined without holding mu, since the loop needs it to notice the stop. If a post is under
    // way, this waits for it to end.
    if (resender.joinable()) resender.join();
  }

  static Json event(std::string_view discriminator, const std::string& id) {
    return Json{{"Discriminator", discriminator}, {"Value", {{"Id", id}}}};
  }

  common::Result<Webhook> changeReservation(const std::string& id, const std::function<void(Reservation&)>& change) {
    {
      std::lock_guard lock(mu);
      auto it = reservations.find(id);
      // An unknown Id changes nothing and sends no webhook.
      if (it == reservations.end()) return common::Fail("mews-sim: no reservation " + id);
      change(it->second);
      // Stamped for every change, so a client that asks with the UpdatedUtc filter finds the
      // reservation even if it missed the webhook.
      it->second.updatedUtc = common::NowUTC();
    }
    // Sent after the block has released mu, because sendMessage locks it again.
    return send(Json::array({event("ServiceOrderUpdated", id)}));
  }

  common::Result<Webhook> changeCustomer(const std::string& id, const std::function<void(Customer&)>& change) {
    Json events = Json::array({event("CustomerUpdated", id)});
    {
      std::lock_guard lock(mu);
      auto it = customers.find(id);
      if (it == customers.end()) return common::Fail("mews-sim: no customer " + id);
      change(it->second);
      if (serviceOrderOnCustomerEdit) {
        for (const auto& [reservationId, r] : reservations) {
          // Only reservations booked on this customer's own account that are checked in or checked
          // out are named; "Confirmed" ones and those the customer merely accompanies are not.
          if (r.accountId == id && (r.state == "Started" || r.state == "Processed")) {
            events.push_back(event("ServiceOrderUpdated", reservationId));
          }
        }
      }
    }
    return send(std::move(events));
  }

  // --- lifecycle ---

  // Slow answers wait until a stop.
  void onListening(bool listening) {
    {
      std::lock_guard lock(mu);
      // Cleared again when listening starts, so Slow faults work after a restart.
      interrupt = !listening;
    }
    if (!listening) wake.notify_all();
  }

  // Declared last: stopped before the state its handler reads goes away.
  SimServing serving{"mews-sim", [this](const Request& request) { return handle(request); },
                     [this](bool listening) { onListening(listening); }};
};

MewsSimulator::MewsSimulator() : MewsSimulator(Options{}) {}

MewsSimulator::MewsSimulator(Options options) : impl_(std::make_unique<Impl>()) {
  if (options.certFile.empty()) options.certFile = FixturePath("server.pem");
  if (options.keyFile.empty()) options.keyFile = FixturePath("server.key");
  // Keeps both copies of the Id equal: a given one replaces the generated one, and a generated one
  // is written back so that GetOptions shows it.
  if (options.enterpriseId.empty()) {
    options.enterpriseId = impl_->enterpriseId;
  } else {
    impl_->enterpriseId = options.enterpriseId;
  }
  impl_->options = std::move(options);
}

// Stop joins the resender thread, which uses Impl; destroying a joinable std::thread would end the
// program.
MewsSimulator::~MewsSimulator() { Stop(); }

common::Result<void> MewsSimulator::Start(const std::string& host, uint16_t port) {
  // Taken before mu, here and wherever both are needed; the opposite order in any new method could
  // deadlock.
  const auto held = impl_->serving.Hold();
  auto r = impl_->serving.Start(held, host, port, common::TLSFiles{impl_->options.certFile, impl_->options.keyFile});
  bool resend = false;
  {
    std::lock_guard data(impl_->mu);
    resend = impl_->resendDelay.has_value();
  }
  // Brings back the resender that an earlier Stop ended, but only if the server is really
  // listening.
  if (r && resend) impl_->startResenderLocked();
  return r;
}

void MewsSimulator::Stop() {
  const auto held = impl_->serving.Hold();
  // The server stops first, which also wakes Slow answers; the resender follows and drops what it
  // had not yet sent.
  impl_->serving.Stop(held);
  impl_->stopResenderLocked();
}

uint16_t MewsSimulator::Port() const { return impl_->serving.Port(); }

std::string MewsSimulator::PlatformAddress() const {
  return "https://" + JoinHostPort(impl_->serving.Host(), impl_->serving.Port());
}

const MewsSimulator::Options& MewsSimulator::GetOptions() const { return impl_->options; }

std::string MewsSimulator::TestCAFile() { return FixturePath("ca.pem"); }

void MewsSimulator::SetWebhookTarget(std::string url, std::string secret) {
  std::lock_guard lock(impl_->mu);
  // Applies to messages built from now on; held and waiting ones keep the address they were given.
  impl_->options.webhookURL = std::move(url);
  impl_->options.webhookSecret = std::move(secret);
}

void MewsSimulator::AddFault(FaultSpec fault) {
  std::lock_guard lock(impl_->mu);
  // Counting starts at zero for each fault added, even if an equal rule is already active. Order
  // matters: the earlier of two faults that apply is the one used.
  impl_->faults.push_back({std::move(fault), 0});
}

common::Result<void> MewsSimulator::UseCertificate(const std::string& certFile, const std::string& keyFile) {
  const auto held = impl_->serving.Hold();
  // Saved on the first call only. After a switch to another pair, a call with two empty names thus
  // returns to the files given at construction and not to the previous ones.
  if (impl_->startCert.empty()) {
    impl_->startCert = impl_->options.certFile;
    impl_->startKey = impl_->options.keyFile;
  }
  impl_->options.certFile = certFile.empty() ? impl_->startCert : certFile;
  impl_->options.keyFile = keyFile.empty() ? impl_->startKey : keyFile;
  // When stopped, the new files are only noted, and the next Start loads them.
  if (!impl_->serving.Listening(held)) return {};
  return impl_->serving.ReloadTLS(held, common::TLSFiles{impl_->options.certFile, impl_->options.keyFile});
}

void MewsSimulator::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  // The counters are kept with the faults, so they go too.
  impl_->faults.clear();
}

void MewsSimulator::SetCategoryExtents(bool served) {
  std::lock_guard lock(impl_->mu);
  impl_->categoryExtents = served;
}

void MewsSimulator::SetDeprecatedTimeFields(bool served) {
  std::lock_guard lock(impl_->mu);
  impl_->deprecatedTimes = served;
}

void MewsSimulator::SetResourceTypeField(bool served) {
  std::lock_guard lock(impl_->mu);
  impl_->resourceTypeField = served;
}

void MewsSimulator::SetNewestFirst(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->newestFirst = on;
}

void MewsSimulator::SetEchoTokenInErrors(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->echoTokenInErrors = on;
}

void MewsSimulator::SetTimeZone(std::string zone) {
  std::lock_guard lock(impl_->mu);
  impl_->timeZone = std::move(zone);
}

void MewsSimulator::SetRateLimit(int requests, std::chrono::milliseconds window) {
  std::lock_guard lock(impl_->mu);
  impl_->rateLimit = requests;
  impl_->rateWindow = window;
  // Old entries were counted under the old limit and window, so every token starts afresh. A limit
  // of zero or less switches limiting off.
  impl_->accepted.clear();
}

void MewsSimulator::SetServiceOrderUpdatedOnCustomerEdit(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->serviceOrderOnCustomerEdit = on;
}

void MewsSimulator::SetWebhookResend(std::optional<std::chrono::milliseconds> delay) {
  const auto held = impl_->serving.Hold();
  {
    std::lock_guard data(impl_->mu);
    // Stored in a block of its own, because the start and stop calls below lock mu themselves. A
    // changed delay applies to messages queued from now on.
    impl_->resendDelay = delay;
  }
  if (delay) {
    impl_->startResenderLocked();
  } else {
    impl_->stopResenderLocked();
  }
}

void MewsSimulator::SetExtraEvents(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->extraEvents = on;
}

void MewsSimulator::HoldWebhooks() {
  std::lock_guard lock(impl_->mu);
  // Until ReleaseWebhooks, messages are built and logged but kept back; requests are served as
  // before.
  impl_->holding = true;
}

std::vector<MewsSimulator::Webhook> MewsSimulator::ReleaseWebhooks(bool reverse) { return impl_->release(reverse); }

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
  // An unknown or empty service Id falls back to the accommodation service, which keeps every
  // category tied to a service that exists.
  const std::string& service = impl_->services.contains(serviceId) ? serviceId : impl_->serviceId;
  // The right side is evaluated before the entry is inserted, so the first category gets Ordering
  // 0 and the next 1.
  impl_->categories[id] = Impl::Category{name, static_cast<int>(impl_->categories.size()), type, service};
  return id;
}

std::string MewsSimulator::AddRoom(const std::string& name, const std::string& categoryId) {
  return AddResource({.name = name, .categoryId = categoryId});
}

std::string MewsSimulator::AddResource(Resource resource) {
  std::lock_guard lock(impl_->mu);
  std::string id = NewID();
  // An unknown category is cleared instead of stored, because the listings and AddReservation look
  // categories up with at(), which would throw.
  if (!impl_->categories.contains(resource.categoryId)) resource.categoryId.clear();
  impl_->rooms[id] = Impl::Room{std::move(resource), NewID()};
  return id;
}

std::string MewsSimulator::AddCustomer(Customer customer) {
  if (customer.id.empty()) customer.id = NewID();
  // Copied before the customer is moved into the map. Adding a customer with an Id already in use
  // replaces the old record.
  std::string id = customer.id;
  std::lock_guard lock(impl_->mu);
  impl_->customers[id] = std::move(customer);
  return id;
}

std::string MewsSimulator::AddCompany(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  std::string id = NewID();
  impl_->companies[id] = name;
  return id;
}

std::string MewsSimulator::AddReservation(Reservation reservation) {
  if (reservation.id.empty()) reservation.id = NewID();
  if (reservation.updatedUtc.empty()) reservation.updatedUtc = common::NowUTC();
  if (reservation.groupId.empty()) reservation.groupId = NewID();
  std::string id = reservation.id;
  std::lock_guard lock(impl_->mu);
  if (reservation.serviceId.empty()) {
    reservation.serviceId = impl_->serviceId;
    auto room = impl_->rooms.find(reservation.assignedResourceId);
    if (room != impl_->rooms.end() && !room->second.resource.categoryId.empty()) {
      // The service follows the category of the assigned room; a reservation without a room, or
      // whose room has no category, belongs to the accommodation service.
      reservation.serviceId = impl_->categories.at(room->second.resource.categoryId).serviceId;
    }
  }
  // A reservation added as already started counts as having begun on schedule, so its actual start
  // is not null.
  if (reservation.state == "Started") impl_->actual[id].actualStart = reservation.scheduledStartUtc;
  // Numbers run on from "1000" for the first reservation, as the size is read before the new entry
  // is inserted.
  impl_->numbers[id] = std::to_string(1000 + impl_->numbers.size());
  impl_->reservations[id] = std::move(reservation);
  return id;
}

common::Result<std::string> MewsSimulator::AddCompanion(const std::string& reservationId,
                                                        const std::string& customerId) {
  std::lock_guard lock(impl_->mu);
  // Both Ids are checked here so that the companionship listing can look them up without further
  // tests. No webhook is sent.
  if (!impl_->reservations.contains(reservationId)) return common::Fail("mews-sim: no reservation " + reservationId);
  if (!impl_->customers.contains(customerId)) return common::Fail("mews-sim: no customer " + customerId);
  std::string id = NewID();
  impl_->companionships[id] = Impl::Companionship{customerId, reservationId};
  return id;
}

std::optional<Json> MewsSimulator::GetReservation(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->reservations.find(id);
  if (it == impl_->reservations.end()) return std::nullopt;
  // The same form the API serves, including the effect of the switches for optional fields.
  return impl_->reservationJSON(it->second);
}

common::Result<MewsSimulator::Webhook> MewsSimulator::CheckIn(const std::string& reservationId) {
  return impl_->changeReservation(reservationId, [&](Reservation& r) {
    r.state = "Started";
    // Runs under the lock that changeReservation holds, so state and actual time change together.
    // The previous state is not checked.
    impl_->actual[r.id].actualStart = common::NowUTC();
  });
}

common::Result<MewsSimulator::Webhook> MewsSimulator::CheckOut(const std::string& reservationId) {
  return impl_->changeReservation(reservationId, [&](Reservation& r) {
    r.state = "Processed";
    // Leaves the actual start alone, so a stay that was checked in shows both times.
    impl_->actual[r.id].actualEnd = common::NowUTC();
  });
}

common::Result<MewsSimulator::Webhook> MewsSimulator::MoveRoom(const std::string& reservationId,
                                                               const std::string& roomId) {
  return impl_->changeReservation(reservationId, [&](Reservation& r) { r.assignedResourceId = roomId; });
}

common::Result<MewsSimulator::Webhook> MewsSimulator::TouchReservation(const std::string& reservationId) {
  // Changes no field of the stay, yet renews UpdatedUtc and sends the webhook, like an edit that a
  // client has no interest in.
  return impl_->changeReservation(reservationId, [](Reservation&) {});
}

common::Result<MewsSimulator::Webhook> MewsSimulator::SetLanguage(const std::string& customerId,
                                                                  const std::string& languageCode) {
  return impl_->changeCustomer(customerId, [&](Customer& c) { c.languageCode = languageCode; });
}

common::Result<MewsSimulator::Webhook> MewsSimulator::SetName(const std::string& customerId,
                                                              const std::string& firstName,
                                                              const std::string& lastName) {
  return impl_->changeCustomer(customerId, [&](Customer& c) {
    c.firstName = firstName;
    c.lastName = lastName;
  });
}

MewsSimulator::Webhook MewsSimulator::NotifyReservations(const std::vector<std::string>& reservationIds) {
  Json events = Json::array();
  // The Ids are not looked up, so a test can announce reservations that do not exist. All of them
  // go into one message, and no record or UpdatedUtc changes.
  for (const auto& id : reservationIds) events.push_back(Impl::event("ServiceOrderUpdated", id));
  return impl_->send(std::move(events));
}

MewsSimulator::Webhook MewsSimulator::SendForeignWebhook(const std::vector<std::string>& reservationIds) {
  Json events = Json::array();
  for (const auto& id : reservationIds) events.push_back(Impl::event("ServiceOrderUpdated", id));
  // Goes to the same address with the same secret; only the enterprise and integration Ids differ,
  // which a receiver has to check to tell the hotels apart.
  return impl_->send(std::move(events), /*foreign=*/true);
}

MewsSimulator::Webhook MewsSimulator::SendIntegrationWebhook(std::string action, Json data) {
  return impl_->sendMessage([&] {
    Json payload = impl_->integrationDataLocked(action);
    if (data.is_object()) {
      // Merges at the top level: a key in `data` replaces the whole default value and new keys are
      // added. Null keeps the defaults, and any other kind of value replaces the payload entirely.
      for (auto& [key, value] : data.items()) payload[key] = value;
    } else if (!data.is_null()) {
      payload = data;
    }
    return Json{{"Action", action}, {"Data", std::move(payload)}};
  });
}

std::vector<MewsSimulator::RecordedRequest> MewsSimulator::Requests() const {
  std::lock_guard lock(impl_->mu);
  // Hands out a copy made under the lock, so the caller can go through it while requests keep
  // arriving.
  return impl_->requests;
}

std::vector<MewsSimulator::RecordedRequest> MewsSimulator::Requests(const std::string& operation) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.operation == operation) out.push_back(r);
  }
  return out;
}

void MewsSimulator::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

std::vector<MewsSimulator::Webhook> MewsSimulator::Webhooks() const {
  std::lock_guard lock(impl_->mu);
  // Holds one entry for each step a message went through: dropped, held, delivered or re-sent,
  // told apart by their flags.
  return impl_->webhooks;
}

}  // namespace velmaro::sim
