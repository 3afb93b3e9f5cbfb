/*
 * Reads hotel data from the Mews connector API and returns it as JSON or as typed records. A typed
 * read calls a JSON read, which goes through batching when ids are given and through cursor
 * paging, down to a single exchange that adds the tokens, posts and waits out rate limits. Lists
 * from several pages or batches are joined under their own keys, and an error on the way discards
 * what was joined so far. The result of the latest exchange is kept under a mutex for LastFailure.
 */
#include "mewsconn/mews_client.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"

#include <fmt/format.h>

namespace velmaro::mewsconn {
namespace {

using common::Json;

// A paging server that keeps handing out new cursors must not keep a
// reconciliation busy for ever: 2,000 pages are 200,000 reservations.
constexpr int kMaxPages = 2000;
// The smallest page asked for after Mews answered 408.
constexpr int kMinPageSize = 10;

// Gives timeouts and cut replies a prefix of their own. The other two kinds are listed by name
// instead of under a default, so a compiler that checks enum switches can point out a kind added
// later.
std::string transportText(const common::TransportError& err) {
  switch (err.kind) {
    case common::TransportFailure::Timeout:
      return "timeout: " + err.message;
    case common::TransportFailure::CutShort:
      return fmt::format("reply cut short after status {}: {}", err.status, err.message);
    case common::TransportFailure::BadRequest:
    case common::TransportFailure::Connect:
      break;
  }
  return err.message;
}

Json idList(std::vector<std::string>::const_iterator first, std::vector<std::string>::const_iterator last) {
  // Starting from an array makes an empty range come out as [] and not as null.
  Json ids = Json::array();
  for (auto it = first; it != last; ++it) ids.push_back(*it);
  return ids;
}

// Texts of the "Id" of every object in the list under `key`, in order.
std::vector<std::string> idsOf(const Json& answer, std::string_view key) {
  std::vector<std::string> ids;
  for (const Json* obj : common::GetObjects(answer, key)) {
    // Objects without an id are dropped, so no empty id gets into a later request's id list.
    if (auto id = common::GetString(*obj, "Id"); !id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

// "Retry-After" in whole seconds (Mews's form), at least a second and at
// most kMaxRetryAfter; a missing or unreadable header reads as one second.
std::chrono::milliseconds retryAfter(const common::HttpReply& reply) {
  const std::string text = common::TrimSpace(reply.Header("Retry-After").value_or(""));
  long seconds = 1;
  // Only plain digits pass, so a sign, a fraction or an HTTP date reads as one second, and the
  // length limit keeps stol from throwing. "120" gives 120 seconds before the clamp; "0" is raised
  // to one second.
  if (!text.empty() && text.size() < 8 && text.find_first_not_of("0123456789") == std::string::npos) {
    seconds = std::stol(text);
  }
  return std::clamp(std::chrono::milliseconds(seconds * 1000), std::chrono::milliseconds(1000),
                    std::chrono::duration_cast<std::chrono::milliseconds>(kMaxRetryAfter));
}

// A key that is missing or holds no array counts as empty too.
bool emptyList(const Json& answer, std::string_view key) {
  const Json* list = common::GetArray(answer, key);
  return list == nullptr || list->empty();
}

}  // namespace

MewsClient::MewsClient(std::string baseURL, std::string clientToken, std::string accessToken, std::string clientName,
                       common::ClientOptions options)
    : baseURL_(std::move(baseURL)),
      clientToken_(std::move(clientToken)),
      accessToken_(std::move(accessToken)),
      clientName_(std::move(clientName)),
      http_(std::move(options)) {}

MewsClient::MewsClient(const config::Config& cfg)
    : MewsClient(cfg.Mewsconn.MewsPlatformAddress, cfg.Mewsconn.MewsClientToken, cfg.Mewsconn.MewsAccessToken,
                 cfg.Mewsconn.MewsClientName,
                 common::ClientOptions{.timeout = kMewsExchangeTimeout, .caFile = cfg.Mewsconn.MewsCAFile}) {}

std::optional<std::string> MewsClient::LastFailure() const {
  // The text is copied out under the lock, because ask() may replace it from another thread.
  common::Locked lock(lastMu_);
  return lastFailure_;
}

std::string NotConfiguredReason() {
  return "not configured: set mewsconn.mews_client_token and mewsconn.mews_access_token";
}

// For callers that do not need the HTTP status; the number ask() reports is dropped.
common::Result<Json> MewsClient::makeRequest(std::string_view operation, const Json& fields, std::string_view version) {
  int status = 0;
  return ask(operation, fields, version, status);
}

common::Result<Json> MewsClient::ask(std::string_view operation, const Json& fields, std::string_view version,
                                     int& status) {
  // A fresh install holds no tokens: nothing goes to the platform, which
  // would only refuse them.
  if (!Configured()) return common::Fail(NotConfiguredReason());
  auto result = exchange(operation, fields, version, status);
  // Locked only after the exchange, so a slow reply or a rate-limit wait does not block
  // LastFailure.
  common::Locked lock(lastMu_);
  if (result) {
    // A success of one operation also clears the failure another one left; only the latest result
    // counts.
    lastFailure_.reset();
  } else {
    lastFailure_ = fmt::format("{}: {}", operation, result.error().message);
  }
  return result;
}

// Does one logical request, including the repeats after 429. An error can come from encoding,
// transport, a status outside 2xx or an unreadable body, and the start of its text tells which.
common::Result<Json> MewsClient::exchange(std::string_view operation, const Json& fields, std::string_view version,
                                          int& status) {
  // Zero stands for "no HTTP reply". GetAllPages looks for 408 in this value, so a number left
  // from an earlier request must not survive.
  status = 0;
  // The operation goes into the path as it stands, slashes included, as in
  // reservations/getAll/2023-06-06.
  const std::string url = fmt::format("{}/api/connector/v{}/{}", baseURL_, version, operation);
  Json body{{"ClientToken", clientToken_}, {"AccessToken", accessToken_}, {"Client", clientName_}};
  if (fields.is_object()) {
    // Copied in after the credentials, so a field named like one of them would replace it.
    // Anything but an object adds nothing.
    for (const auto& [key, value] : fields.items()) body[key] = value;
  }
  // Encoded once; each repeat after a 429 posts the same text.
  std::string encoded;
  try {
    encoded = common::WriteJSON(body);
  } catch (const std::exception& e) {
    return common::Fail(std::string("marshal request: ") + e.what());
  }

  common::Logf("[mewsconn] Mews API request to {} (v{})", operation, version);
  // One attempt with its own timing. The observer is told about each attempt separately, and the
  // sleeps between them are not part of the measured seconds.
  auto post = [&] {
    const auto started = std::chrono::steady_clock::now();
    auto answer = http_.Post(url, "application/json", encoded);
    // Judged by transport and status alone: a 200 whose body later fails to parse is still
    // reported as "ok".
    const std::string_view outcome = !answer                                          ? "failed"
                                     : answer->status == 429                          ? "rate_limited"
                                     : answer->status >= 200 && answer->status <= 299 ? "ok"
                                                                                      : "error";
    if (observer_) {
      observer_(operation, outcome, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    return answer;
  };
  auto reply = post();
  // Mews answers 429 beyond its rate limit, saying in Retry-After when to
  // come back: wait that long (bounded), then ask again.
  for (auto waited = std::chrono::milliseconds(0); reply && reply->status == 429;) {
    const auto wait = retryAfter(*reply);
    // Checked before sleeping, so a wait that would pass the limit is not begun and the 429 goes
    // on as an API error. Were the limit 60 seconds, waits of 20 and 30 would be served and
    // another 20 refused. Each wait lasts at least a second, so the sum grows and the loop ends.
    if (waited + wait > kMaxRateLimitWait) break;
    common::Logf("[mewsconn] Mews rate limit reached on {}: asking again in {} ms", operation, wait.count());
    std::this_thread::sleep_for(wait);
    waited += wait;
    reply = post();
  }
  // Set for error replies as well, since the 408 that GetAllPages acts on is one of them.
  if (reply) status = static_cast<int>(reply->status);
  if (!reply) {
    if (reply.error().kind == common::TransportFailure::BadRequest) {
      // The transport's errorKind is passed on, so callers can still tell failures apart after the
      // text has changed.
      return common::Fail("create request: " + reply.error().message, reply.error().errorKind);
    }
    return common::Fail("http request: " + transportText(reply.error()), reply.error().errorKind);
  }
  // Redirects count as errors here, and so does a 429 that the loop above gave up on.
  if (reply->status < 200 || reply->status > 299) {
    // Mews's error texts may quote the request, tokens included: they are
    // logged and shown on the board, so the tokens are masked.
    return common::Fail(fmt::format("mews API error {}: {}", reply->status, scrub(reply->body)),
                        common::ErrorKind::PeerRefused);
  }
  return ReadMewsAnswer(reply->body);
}

// On success the result is an object, so callers can look up keys at once. Valid JSON of another
// type, such as a list or a number, is refused with its type in the message; null is the exception
// and reads as {}.
common::Result<Json> ReadMewsAnswer(std::string_view body) {
  // A blank body gets its own message, which tells an empty reply apart from broken JSON.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return common::Fail("unmarshal response: unexpected end of JSON input", common::ErrorKind::InvalidInput);
  }
  auto parsed = common::ParseJSON(body);
  if (!parsed) return common::Fail("unmarshal response: invalid JSON", common::ErrorKind::InvalidInput);
  if (parsed->is_null()) return Json::object();
  if (!parsed->is_object()) {
    return common::Fail(fmt::format("unmarshal response: expected a JSON object, got {}", parsed->type_name()),
                        common::ErrorKind::InvalidInput);
  }
  return std::move(*parsed);
}

// Follows the cursor until the list ends and joins the pages. listKeys must not be empty: its
// first key names the list that each answer must hold and whose length decides whether another
// page follows. Further keys are joined where present.
common::Result<Json> MewsClient::GetAllPages(std::string_view operation, const Json& fields,
                                             const std::vector<std::string>& listKeys, int pageSize) {
  Json request = fields.is_object() ? fields : Json::object();
  request["Limitation"] = Json{{"Count", pageSize}};
  Json result = Json::object();
  // Each key gets an array up front, so callers find it even when nothing was added.
  for (const auto& key : listKeys) result[key] = Json::array();

  std::string cursor;
  for (int page = 0;; ++page) {
    // Pages 0 to 1999 are read; needing one more is an error, because a list cut off there would
    // look complete.
    if (page == kMaxPages) return common::Fail(fmt::format("{}: more than {} pages", operation, kMaxPages));
    // The cursor stays in the request, so a smaller repeat after a 408 starts at the same place.
    if (!cursor.empty()) request["Limitation"]["Cursor"] = cursor;
    int status = 0;
    auto answer = ask(operation, request, kMewsAPIVersion, status);
    // A read too long for Mews answers 408: the same page again, smaller.
    while (!answer && status == 408 && pageSize > kMinPageSize) {
      // Quarters the size down to the floor: 1000 becomes 250, 62, 15 and then 10, after which a
      // 408 is final. The smaller size stays for the following pages, and the full-page test below
      // must compare with it, or a full small page would look like the last one.
      pageSize = std::max(kMinPageSize, pageSize / 4);
      request["Limitation"]["Count"] = pageSize;
      common::Logf("[mewsconn] Mews timed out on {}: asking again for {} at a time", operation, pageSize);
      answer = ask(operation, request, kMewsAPIVersion, status);
    }
    if (!answer) return std::unexpected(answer.error());

    // Mews always sends the list. An answer without it (JSON null included)
    // must not read as an empty hotel: every guest would look checked out.
    if (common::GetArray(*answer, listKeys.front()) == nullptr) {
      return common::Fail(fmt::format("unmarshal response: {} answer without \"{}\"", operation, listKeys.front()),
                          common::ErrorKind::InvalidInput);
    }
    std::size_t items = 0;
    for (std::size_t k = 0; k < listKeys.size(); ++k) {
      auto it = answer->find(listKeys[k]);
      if (it == answer->end() || !it->is_array()) continue;
      if (k == 0) items = it->size();
      auto& joined = result[listKeys[k]];
      for (auto& element : *it) joined.push_back(std::move(element));
    }
    std::string next = common::GetString(*answer, "Cursor");
    // Ends on a short page, a missing cursor or a repeated one, which would fetch the same page
    // again. At a size of 100, a page of 100 with a new cursor goes on, while a page of 37 stops
    // even if a cursor came with it.
    if (items < static_cast<std::size_t>(pageSize) || next.empty() || next == cursor) break;
    cursor = std::move(next);
  }
  return result;
}

// Splits a long id list into several requests and pages each to its end. Were the limit 1000, 2300
// ids would go out as 0 to 999, 1000 to 1999 and 2000 to 2299. Without ids nothing is sent and the
// lists come back empty, so a caller that means "no filter" must use GetAllPages.
common::Result<Json> MewsClient::getBatched(std::string_view operation, const Json& fields, std::string_view idKey,
                                            const std::vector<std::string>& ids,
                                            const std::vector<std::string>& listKeys, int pageSize) {
  Json result = Json::object();
  for (const auto& key : listKeys) result[key] = Json::array();
  for (std::size_t start = 0; start < ids.size(); start += kMaxIDsPerRequest) {
    const std::size_t end = std::min(ids.size(), start + kMaxIDsPerRequest);
    Json request = fields;
    request[idKey] =
        idList(ids.begin() + static_cast<std::ptrdiff_t>(start), ids.begin() + static_cast<std::ptrdiff_t>(end));
    // pageSize is passed by value: a size reduced after a 408 holds for this batch, and the next
    // one starts at the full size.
    auto batch = GetAllPages(operation, request, listKeys, pageSize);
    // One failed batch fails the whole read, since the records it should have brought would
    // otherwise just seem absent.
    if (!batch) return batch;
    for (const auto& key : listKeys) {
      auto& joined = result[key];
      for (auto& element : (*batch)[key]) joined.push_back(std::move(element));
    }
  }
  return result;
}

common::Result<Json> MewsClient::GetReservations(const std::string& updatedFrom, const std::string& updatedTo,
                                                 const std::vector<std::string>& states,
                                                 const std::vector<std::string>& reservationIDs) {
  constexpr std::string_view kOperation = "reservations/getAll/2023-06-06";
  Json fields = Json::object();
  if (!states.empty()) fields["States"] = states;
  // Ids replace the time window: updatedFrom and updatedTo are ignored here, while the states
  // still apply.
  if (!reservationIDs.empty()) {
    return getBatched(kOperation, fields, "ReservationIds", reservationIDs, {"Reservations"}, kReservationPageSize);
  }
  // One clock reading serves both ends, so with both left out the window is exactly 24 hours. A
  // missing end is counted from now, even when a start was given.
  const auto now = common::Now();
  fields["UpdatedUtc"] =
      Json{{"StartUtc", updatedFrom.empty() ? common::UTCStamp(now) : updatedFrom},
           {"EndUtc", updatedTo.empty() ? common::UTCStamp(now + std::chrono::hours(24)) : updatedTo}};
  return GetAllPages(kOperation, fields, {"Reservations"}, kReservationPageSize);
}

common::Result<Json> MewsClient::GetCheckedInReservations() {
  // States alone: Mews filters by state without any time window, so the
  // listing does not depend on this machine's clock being right.
  Json fields{{"States", Json::array({"Started"})}};
  return GetAllPages("reservations/getAll/2023-06-06", fields, {"Reservations"}, kReservationPageSize);
}

common::Result<Json> MewsClient::GetCustomers(const std::vector<std::string>& customerIDs) {
  // No ids means no customers, not all of them; the answer keeps its usual shape without a
  // request.
  if (customerIDs.empty()) return Json{{"Customers", Json::array()}};
  Json fields{{"Extent", {{"Customers", true}}}};
  return getBatched("customers/getAll", fields, "CustomerIds", customerIDs, {"Customers"}, kCustomerPageSize);
}

common::Result<Json> MewsClient::GetResources(const std::vector<std::string>& resourceIDs) {
  constexpr std::string_view kOperation = "resources/getAll";
  const std::vector<std::string> keys = {"Resources"};
  // Only the rooms: Mews has discontinued the category extents of this
  // operation, so categories come from their own operations.
  const Json fields{{"Extent", {{"Resources", true}}}};
  // A read by ids returns the rooms alone; only the full listing below adds categories.
  if (!resourceIDs.empty()) {
    return getBatched(kOperation, fields, "ResourceIds", resourceIDs, keys, kResourcePageSize);
  }
  auto all = GetAllPages(kOperation, fields, keys, kResourcePageSize);
  if (!all) return all;
  (*all)["ResourceCategories"] = Json::array();
  (*all)["ResourceCategoryAssignments"] = Json::array();
  // Without rooms there is nothing to categorise, which saves the extra reads.
  if (!emptyList(*all, "Resources")) {
    if (auto filled = fillCategories(*all); !filled) {
      // The rooms are still returned. The CategoriesUnread mark tells lists that could not be read
      // from lists that are truly empty; ReadRooms tests only that the key is present.
      common::Logf("[mewsconn] Error fetching resource categories: {}", filled.error().message);
      (*all)["CategoriesUnread"] = true;
    }
  }
  return all;
}

common::Result<Json> MewsClient::GetCompanionships(const std::vector<std::string>& reservationIDs) {
  if (reservationIDs.empty()) return Json{{"Companionships", Json::array()}};
  // Mews requires the extent; the customers are read on their own.
  const Json fields{{"Extent", {{"Customers", false}, {"Reservations", false}, {"ReservationGroups", false}}}};
  return getBatched("companionships/getAll", fields, "ReservationIds", reservationIDs, {"Companionships"},
                    kCustomerPageSize);
}

// Works as a chain: service ids select the categories, and category ids select the assignments, so
// the order is fixed. It writes into the given answer as it goes; if the assignments fail,
// categories already stored remain.
common::Result<void> MewsClient::fillCategories(Json& resources) {
  if (emptyList(resources, "ResourceCategories")) {
    auto services = GetServices();
    if (!services) return std::unexpected(services.error());
    auto categories = GetResourceCategories(idsOf(*services, "Services"));
    if (!categories) return std::unexpected(categories.error());
    resources["ResourceCategories"] = std::move((*categories)["ResourceCategories"]);
  }
  if (emptyList(resources, "ResourceCategoryAssignments")) {
    // Takes the ids from the answer itself, so categories stored just above and ones that were
    // already there are treated alike.
    auto assignments = GetResourceCategoryAssignments(idsOf(resources, "ResourceCategories"));
    if (!assignments) return std::unexpected(assignments.error());
    resources["ResourceCategoryAssignments"] = std::move((*assignments)["ResourceCategoryAssignments"]);
  }
  return {};
}

common::Result<Json> MewsClient::GetServices() {
  return GetAllPages("services/getAll", Json::object(), {"Services"}, kCategoryPageSize);
}

common::Result<Json> MewsClient::GetResourceCategories(const std::vector<std::string>& serviceIDs) {
  if (serviceIDs.empty()) return Json{{"ResourceCategories", Json::array()}};
  // Inactive categories are left out here, and their ids then do not reach the assignment request
  // either.
  Json fields{{"ActivityStates", Json::array({"Active"})}};
  return getBatched("resourceCategories/getAll", fields, "ServiceIds", serviceIDs, {"ResourceCategories"},
                    kCategoryPageSize);
}

common::Result<Json> MewsClient::GetResourceCategoryAssignments(const std::vector<std::string>& categoryIDs) {
  if (categoryIDs.empty()) return Json{{"ResourceCategoryAssignments", Json::array()}};
  Json fields{{"ActivityStates", Json::array({"Active"})}};
  return getBatched("resourceCategoryAssignments/getAll", fields, "ResourceCategoryIds", categoryIDs,
                    {"ResourceCategoryAssignments"}, kCategoryPageSize);
}

std::expected<Enterprise, ConfigurationError> MewsClient::GetConfiguration() {
  auto answer = makeRequest("configuration/get", Json::object());
  // The flag separates a failed request (false) from an answer without an Enterprise object
  // (true); GetHotelName picks its log line by it.
  if (!answer) return std::unexpected(ConfigurationError{answer.error(), false});
  const Json* enterprise = common::GetObject(*answer, "Enterprise");
  if (enterprise == nullptr) {
    return std::unexpected(ConfigurationError{
        common::Error{"Mews configuration missing Enterprise field", common::ErrorKind::InvalidInput}, true});
  }
  return Enterprise{.Name = common::GetString(*enterprise, "Name"),
                    .ID = common::GetString(*enterprise, "Id"),
                    .TimeZone = common::GetString(*enterprise, "TimeZoneIdentifier")};
}

// Both failures are logged and come back as an empty name. A caller that needs the reason must use
// GetConfiguration.
std::string MewsClient::GetHotelName() {
  auto enterprise = GetConfiguration();
  if (!enterprise) {
    if (enterprise.error().noEnterprise) {
      common::LogLine("[mewsconn] Mews configuration missing Enterprise field");
    } else {
      common::Logf("[mewsconn] Failed to get Mews configuration: {}", enterprise.error().error.message);
    }
    return "";
  }
  return enterprise->Name;
}

common::Result<std::vector<mews::Reservation>> MewsClient::ReadReservations(const std::vector<std::string>& ids) {
  // This return is needed: GetReservations takes an empty id list as "no id filter" and would ask
  // for everything updated in the next 24 hours.
  if (ids.empty()) return std::vector<mews::Reservation>{};
  auto answer = GetReservations("", "", {}, ids);
  if (!answer) return std::unexpected(answer.error());
  return mews::Reservations(*answer);
}

common::Result<std::vector<mews::Reservation>> MewsClient::ReadCheckedIn() {
  auto answer = GetCheckedInReservations();
  if (!answer) return std::unexpected(answer.error());
  return mews::Reservations(*answer);
}

common::Result<std::vector<mews::Customer>> MewsClient::ReadCustomers(const std::vector<std::string>& ids) {
  auto answer = GetCustomers(ids);
  if (!answer) return std::unexpected(answer.error());
  return mews::Customers(*answer);
}

// An empty id list means every room here, unlike in the other typed reads that take ids, where it
// means none.
common::Result<HotelRooms> MewsClient::ReadRooms(const std::vector<std::string>& ids) {
  auto answer = GetResources(ids);
  if (!answer) return std::unexpected(answer.error());
  // A read by ids asks for no categories, so categoriesUnread is false there although no category
  // data came.
  return HotelRooms{.resources = mews::Resources(*answer),
                    .categories = mews::ResourceCategories(*answer),
                    .assignments = mews::CategoryAssignments(*answer),
                    .categoriesUnread = answer->contains("CategoriesUnread")};
}

common::Result<std::vector<mews::Companionship>> MewsClient::ReadCompanionships(const std::vector<std::string>& ids) {
  auto answer = GetCompanionships(ids);
  if (!answer) return std::unexpected(answer.error());
  return mews::Companionships(*answer);
}

std::string MewsClient::scrub(std::string text) const {
  for (const std::string* secret : {&accessToken_, &clientToken_}) {
    // An empty search text matches at every position, so without this check the loop would insert
    // masks without end.
    if (secret->empty()) continue;
    // The search resumes behind the three mask characters, so a token made of asterisks cannot
    // match its own mask again and again.
    for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 3)) {
      text.replace(at, secret->size(), "***");
    }
  }
  return text;
}

}  // namespace velmaro::mewsconn
