// The Connector API operations as Mews documents them: the request checks
// (tokens, "Client", "Limitation", ID and time filters), paging by cursor,
// and one answer per operation from the hotel's data.
#include <iterator>
#include <set>

#include "mews_sim_impl.h"

#include <fmt/format.h>

namespace velmaro::sim {
namespace {

using namespace mews;

// handle() cuts this off the path; the rest, inner slashes included, is the operation name that
// faults, dispatchLocked and the request record go by.
constexpr std::string_view kAPIPrefix = "/api/connector/v1/";
constexpr std::size_t kMaxIDs = 1000;
constexpr int kMaxCount = 1000;

// An optional list of texts: absent or null gives nullopt.
std::optional<std::set<std::string>> IDFilter(const Json& body, const std::string& key, bool required = false) {
  // The callers read nullopt as "no filter", so everything passes, while an empty array becomes an
  // empty set that lets nothing through. With `required` both are refused, so the result then
  // always holds a value.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    if (required) throw Refusal{400, fmt::format("{} is required.", key)};
    return std::nullopt;
  }
  if (!it->is_array()) throw Refusal{400, fmt::format("{} must be an array.", key)};
  if (it->empty() && required) throw Refusal{400, fmt::format("{} must contain at least 1 item.", key)};
  // The limit counts the array as sent, before the set folds duplicates: 1001 copies of one Id are
  // refused although they name a single record.
  if (it->size() > kMaxIDs) throw Refusal{400, fmt::format("{} must contain at most {} items.", key, kMaxIDs)};
  std::set<std::string> ids;
  for (const auto& v : *it) {
    if (!v.is_string()) throw Refusal{400, fmt::format("{} must hold texts.", key)};
    ids.insert(v.get<std::string>());
  }
  return ids;
}

// A checked time filter, `start` no later than `end`. Whether the ends belong to it is up to the
// user: Within counts them in, the collision test in reservationsLocked does not.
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
  // Equal ends pass, so an interval may be a single instant.
  if (*end < *start) throw Refusal{400, fmt::format("{}: EndUtc is before StartUtc.", key)};
  using namespace std::chrono;
  // Three calendar months, not a number of days: the time of day is split off, the months are
  // added to the date, and the time is put back. A start of 2024-01-15T10:00Z allows an end up to
  // and including 2024-04-15T10:00Z. A day the target month lacks runs over into the next one:
  // 2023-11-30 gives 30 February, which sys_days turns into 2024-03-01.
  const auto startDay = floor<days>(*start);
  const year_month_day ymd{startDay};
  const auto limit = sys_days{ymd + months(3)} + (*start - startDay);
  if (*end > limit) throw Refusal{400, fmt::format("{}: the interval must not exceed 3 months.", key)};
  return Interval{*start, *end};
}

// Both ends count as inside. A stamp that does not parse is outside every interval, so its record
// is left out rather than the request refused.
bool Within(const std::string& stamp, const Interval& interval) {
  auto t = common::ParseRFC3339(stamp);
  return t && *t >= interval.start && *t <= interval.end;
}

// One page's request: `count` is 1 to kMaxCount once LimitationOf has made it, and an empty
// `cursor` asks for the first page.
struct Limitation {
  int count;
  std::string cursor;
};

Limitation LimitationOf(const Json& body) {
  auto it = body.find("Limitation");
  if (it == body.end() || !it->is_object()) throw Refusal{400, "Limitation is required."};
  auto count = it->find("Count");
  if (count == it->end() || !count->is_number_integer()) throw Refusal{400, "Limitation.Count is required."};
  // The range is checked on the 64-bit value, before the cast to int; narrowed first, 4294967297
  // would pass as 1.
  const auto n = count->get<int64_t>();
  if (n < 1 || n > kMaxCount) throw Refusal{400, fmt::format("Limitation.Count must be between 1 and {}.", kMaxCount)};
  return Limitation{static_cast<int>(n), common::GetString(*it, "Cursor")};
}

// One page of `items` (ordered by Id, or by Id descending when
// `newestFirst`): those after the cursor in that order, at most Count.
std::vector<Json> PageOf(const std::map<std::string, Json>& items, const Limitation& limitation, bool newestFirst) {
  std::vector<Json> page;
  auto full = [&] { return static_cast<int>(page.size()) >= limitation.count; };
  if (newestFirst) {
    // lower_bound finds the first Id at or above the cursor, and a reverse iterator made from it
    // starts one item before, so the cursor's own item is not repeated. With Ids a, b, c, d and
    // Count 2 the first page is d, c; cursor c then gives b, a.
    auto start = limitation.cursor.empty() ? items.end() : items.lower_bound(limitation.cursor);
    for (auto it = std::make_reverse_iterator(start); it != items.rend() && !full(); ++it) page.push_back(it->second);
    return page;
  }
  // upper_bound skips the cursor's own item: after a, b the cursor b leads to c. The cursor need
  // not be among `items`; paging goes on from where it would stand, so a record that no longer
  // matches the filters does not break it.
  auto it = limitation.cursor.empty() ? items.begin() : items.upper_bound(limitation.cursor);
  for (; it != items.end() && !full(); ++it) page.push_back(it->second);
  return page;
}

// Any page with items gets a cursor, even the last one. Four items with Count 2 give two full
// pages and then an empty one, whose cursor is null. Each record needs an "Id" equal to its key in
// PageOf's map, or the next page would start in the wrong place.
Json CursorOf(const std::vector<Json>& page) { return page.empty() ? Json(nullptr) : page.back()["Id"]; }

// An "Extent" that is absent or not an object reads as false here; the operations that insist on
// one check for it themselves.
bool ExtentFlag(const Json& body, std::string_view key) {
  auto extent = body.find("Extent");
  return extent != body.end() && extent->is_object() && common::GetBool(*extent, key, false);
}

}  // namespace

using namespace mews;

// Like the other operations ending in Locked, this runs under `mu`, which answer() takes. The
// result has no "Cursor", and that is how answer() knows not to apply a listing fault to it.
Json MewsSimulator::Impl::configurationLocked() const {
  return Json{{"NowUtc", common::NowUTC()},
              {"Enterprise",
               {{"Id", enterpriseId},
                {"Name", options.hotelName},
                {"TimeZoneIdentifier", timeZone},
                {"DefaultLanguageCode", "en-US"},
                {"Currencies", Json::array({{{"Currency", "EUR"}, {"IsDefault", true}}})}}}};
}

Json MewsSimulator::Impl::reservationsLocked(const Json& body) const {
  // Every filter is parsed before any record is looked at, so a malformed one is refused even when
  // the others would do. The filters given must all match.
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
      // An overlap with open ends: a stay that ends at 10:00 does not collide with an interval
      // starting at 10:00, but does with one starting at 09:59. A stay whose stamps do not parse
      // collides with nothing.
      if (!start || !end || !(*start<colliding->end&& * end> colliding->start)) continue;
    }
    // The map puts the matches in Id order, which PageOf's cursor search relies on.
    selected.emplace(id, reservationJSON(r));
  }
  auto page = PageOf(selected, limitation, newestFirst);
  return Json{{"Reservations", page}, {"Cursor", CursorOf(page)}};
}

Json MewsSimulator::Impl::customersLocked(const Json& body) const {
  const auto limitation = LimitationOf(body);
  const auto ids = IDFilter(body, "CustomerIds");
  if (body.find("Extent") == body.end()) throw Refusal{400, "Extent is required."};
  std::map<std::string, Json> selected;
  // "Extent" must be present, but without "Customers" set to true in it the answer is an empty
  // page with a null cursor, not a refusal. No filter is needed: without CustomerIds all customers
  // are listed.
  if (ExtentFlag(body, "Customers")) {
    for (const auto& [id, c] : customers) {
      if (!ids || ids->contains(id)) selected.emplace(id, customerJSON(c));
    }
  }
  auto page = PageOf(selected, limitation, newestFirst);
  return Json{{"Customers", page}, {"Documents", Json::array()}, {"Cursor", CursorOf(page)}};
}

Json MewsSimulator::Impl::resourcesLocked(const Json& body) const {
  const auto limitation = LimitationOf(body);
  const auto ids = IDFilter(body, "ResourceIds");
  std::map<std::string, Json> selected;
  for (const auto& [id, r] : rooms) {
    if (!ids || ids->contains(id)) selected.emplace(id, roomJSON(id, r));
  }
  auto page = PageOf(selected, limitation, newestFirst);
  Json categoryList = Json::array();
  Json assignmentList = Json::array();
  // The extents describe the rooms of this page, not of the whole hotel. Three rooms of one
  // category on a page give three assignments but one category, as `used` holds each Id once. With
  // the switch off both lists stay in the answer, empty.
  if (categoryExtents) {
    std::set<std::string> used;
    for (const auto& resource : page) {
      // at() finds the room because the page was built from `rooms` under the same lock.
      const Room& room = rooms.at(resource["Id"].get<std::string>());
      if (room.resource.categoryId.empty()) continue;
      used.insert(room.resource.categoryId);
      if (ExtentFlag(body, "ResourceCategoryAssignments")) {
        assignmentList.push_back(assignmentJSON(resource["Id"].get<std::string>(), room));
      }
    }
    if (ExtentFlag(body, "ResourceCategories")) {
      // A non-empty categoryId must name an entry of `categories`; otherwise at() throws
      // std::out_of_range, which answer() does not turn into a refusal as it does a Refusal.
      for (const auto& id : used) categoryList.push_back(categoryJSON(id, categories.at(id)));
    }
  }
  // Leaving out the "Resources" extent hides the list but not the paging: the cursor still comes
  // from the page, so a client asking just for categories can walk through all rooms.
  Json answer{{"Resources", ExtentFlag(body, "Resources") ? Json(page) : Json::array()},
              {"ResourceCategories", categoryList},
              {"ResourceCategoryAssignments", assignmentList},
              {"ResourceCategoryImageAssignments", Json::array()},
              {"ResourceFeatures", Json::array()},
              {"ResourceFeatureAssignments", Json::array()},
              {"Cursor", CursorOf(page)}};
  return answer;
}

Json MewsSimulator::Impl::servicesLocked(const Json& body) const {
  const auto limitation = LimitationOf(body);
  const auto ids = IDFilter(body, "ServiceIds");
  std::map<std::string, Json> selected;
  for (const auto& [id, name] : services) {
    if (ids && !ids->contains(id)) continue;
    // Each service is reported as active and bookable, with the shared createdUtc for both stamps.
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

Json MewsSimulator::Impl::categoriesLocked(const Json& body) const {
  const auto limitation = LimitationOf(body);
  const auto serviceIds = IDFilter(body, "ServiceIds", /*required=*/true);
  const auto ids = IDFilter(body, "ResourceCategoryIds");
  std::map<std::string, Json> selected;
  for (const auto& [id, c] : categories) {
    // `serviceIds` needs no test before use, since a required filter is refused rather than
    // returned as nullopt. An unknown service Id is no error; it matches no category.
    if (serviceIds->contains(c.serviceId) && (!ids || ids->contains(id))) selected.emplace(id, categoryJSON(id, c));
  }
  auto page = PageOf(selected, limitation, newestFirst);
  return Json{{"ResourceCategories", page}, {"Cursor", CursorOf(page)}};
}

Json MewsSimulator::Impl::assignmentsLocked(const Json& body) const {
  const auto limitation = LimitationOf(body);
  const auto categoryIds = IDFilter(body, "ResourceCategoryIds", /*required=*/true);
  const auto resourceIds = IDFilter(body, "ResourceIds");
  std::map<std::string, Json> selected;
  for (const auto& [id, room] : rooms) {
    const std::string& categoryId = room.resource.categoryId;
    if (categoryId.empty() || !categoryIds->contains(categoryId)) continue;
    if (resourceIds && !resourceIds->contains(id)) continue;
    // Keyed by the assignment's Id, not the room's: order and cursor follow the listed record, and
    // a room's Id as key would make the next page start elsewhere.
    selected.emplace(room.assignmentId, assignmentJSON(id, room));
  }
  auto page = PageOf(selected, limitation, newestFirst);
  return Json{{"ResourceCategoryAssignments", page}, {"Cursor", CursorOf(page)}};
}

// Mews wants one of the customer, reservation or group filters; the
// companionship Ids alone do not do.
Json MewsSimulator::Impl::companionshipsLocked(const Json& body) const {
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
    // Each companionship must point to an existing reservation, as at() throws otherwise; the
    // group Id is taken from there.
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
  // Null means the extent was not asked for; asked for on an empty page, it is an empty array.
  Json customerList = nullptr;
  if (ExtentFlag(body, "Customers")) {
    std::set<std::string> seen;
    customerList = Json::array();
    for (const auto& c : page) {
      const std::string id = c["CustomerId"].get<std::string>();
      // A customer staying in two of the page's reservations is listed once, at the first mention.
      if (seen.insert(id).second) customerList.push_back(customerJSON(customers.at(id)));
    }
  }
  return Json{{"Companionships", page},
              {"Customers", std::move(customerList)},
              {"Reservations", nullptr},
              {"ReservationGroups", nullptr},
              {"Cursor", CursorOf(page)}};
}

// Names match exactly, so "reservations/getAll" without its date suffix gets the 404. The tokens
// and "Client" have been checked by then, so a wrong token on an unknown operation gives 401.
Json MewsSimulator::Impl::dispatchLocked(const std::string& operation, const Json& body) const {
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

Response MewsSimulator::Impl::answer(const std::string& operation, const Json& body) {
  std::optional<int64_t> retryAfter;
  std::optional<FaultSpec> fault;
  bool echoToken = false;
  {
    // This block must end before faultAnswer, which locks `mu` itself for a Slow fault. A request
    // refused by the rate limit is not shown to the faults, so it uses up none of their skip or
    // count.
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
  if (fault) {
    // Slow, once its delay is over, and the two listing faults return nullopt and go on to the
    // normal answer. The others replace it before the tokens are looked at.
    if (auto instead = faultAnswer(*fault)) return std::move(*instead);
  }
  if (common::GetString(body, "ClientToken") != options.clientToken ||
      common::GetString(body, "AccessToken") != options.accessToken) {
    if (echoToken) {
      return MewsError(401,
                       fmt::format("Invalid ClientToken or AccessToken: {}.", common::GetString(body, "AccessToken")));
    }
    return MewsError(401, "Invalid ClientToken or AccessToken.");
  }
  if (common::GetString(body, "Client").empty()) return MewsError(400, "Client is required.");
  try {
    // The data is read after any Slow wait, so a delayed answer shows the hotel as it is then, not
    // as it was when the request came in.
    std::lock_guard lock(mu);
    Json result = dispatchLocked(operation, body);
    // Damage comes after paging, so a PartialListing of a five-item page keeps the first, third
    // and fifth. For a Slow fault damageListing changes nothing.
    if (fault && result.contains("Cursor")) damageListing(*fault, result);
    return Response::JSON(200, result);
  } catch (const Refusal& refusal) {
    return MewsError(refusal.status, refusal.message);
  }
}

Response MewsSimulator::Impl::handle(const Request& request) {
  // Requests turned away here or by the method check return early and are not recorded.
  if (!request.path.starts_with(kAPIPrefix)) return MewsError(404, "Not found.");
  if (request.method != "POST") return MewsError(405, "Only POST is supported.");
  const std::string operation = request.path.substr(kAPIPrefix.size());
  auto parsed = common::ParseJSON(request.body);
  const bool isObject = parsed && parsed->is_object();
  // A body that is no JSON object is recorded as an empty one, with status 400.
  Json body = isObject ? std::move(*parsed) : Json::object();
  Response response = isObject ? answer(operation, body) : MewsError(400, "Invalid JSON.");
  // An error from MewsError already carries the Id that its body repeats; a new one here would
  // make the two differ.
  if (!common::FindHeader(response.headers, "Request-Id")) response.SetHeader("Request-Id", NewID());
  // Recorded once answered, so a slow request comes after quicker ones that arrived later. The
  // body is moved, which is why this must follow answer(). The record is in place before the
  // response is returned.
  std::lock_guard lock(mu);
  requests.push_back(RecordedRequest{operation, std::move(body), response.status});
  return response;
}
}  // namespace velmaro::sim
