#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/thread_annotations.h"
#include "config/config.h"
#include "mewsconn/mews_records.h"

namespace velmaro::mewsconn {

// Limit on one whole exchange with Mews (connect, send, reply headers, body).
inline constexpr std::chrono::milliseconds kMewsExchangeTimeout{30'000};
inline constexpr std::string_view kMewsAPIVersion = "1";

// Page sizes ("Limitation.Count") per listing, and how many IDs one request
// names at most (Mews accepts up to 1000 IDs per filter).
inline constexpr int kReservationPageSize = 100;
inline constexpr int kCustomerPageSize = 100;
inline constexpr int kResourcePageSize = 1000;
inline constexpr int kCategoryPageSize = 1000;
inline constexpr std::size_t kMaxIDsPerRequest = 1000;

// A 429 is asked again after its Retry-After (at most kMaxRetryAfter each),
// until the waits of one request would pass kMaxRateLimitWait.
inline constexpr std::chrono::seconds kMaxRetryAfter{30};
inline constexpr std::chrono::seconds kMaxRateLimitWait{60};

// The hotel as Mews's configuration/get gives it (texts empty when absent).
struct Enterprise {
  std::string Name;
  std::string ID;        // "Id": the EnterpriseId webhooks carry
  std::string TimeZone;  // "TimeZoneIdentifier": an IANA name
};

// The rooms of one resources read, with their categories when the read was
// of the whole hotel.
struct HotelRooms {
  std::vector<mews::Resource> resources;
  std::vector<mews::ResourceCategory> categories;
  std::vector<mews::CategoryAssignment> assignments;
  // A whole-hotel read whose categories could not be read ("CategoriesUnread").
  bool categoriesUnread = false;
};

// Why configuration/get gave no enterprise.
struct ConfigurationError {
  common::Error error;
  // Mews answered, without the "Enterprise" object; `error` says so.
  bool noEnterprise = false;
};

// A Mews time filter {"StartUtc", "EndUtc"}; times as UTC stamps with "Z".
struct TimeWindow {
  std::string startUtc;
  std::string endUtc;
};

// The connector's only channel to the Mews Connector API. Every request is a
// POST of one JSON object to "<platform>/api/connector/v<version>/<operation>"
// carrying "ClientToken", "AccessToken" (sent as configured, empty ones
// included, never logged) and "Client" (`mews_client_name`: Mews refuses
// requests that do not say who is asking).
//
// Answers are decoded JSON objects, read by callers under the field rule: a
// field counts only when present with the expected JSON type (GetString etc.).
// Listings follow "Limitation.Cursor" until Mews returns a short page or no
// cursor, and the pages' lists are joined into one answer; a failure on any
// page fails the whole listing, so a caller never mistakes a partial listing
// for the whole hotel.
//
// One client is shared by every task of the connector: fields are fixed at
// construction and the HTTP client reuses connections and is safe for
// concurrent use. A 429 waits for its Retry-After and asks again (bounded);
// a listing page answered 408 is asked again with a smaller page; other
// errors go back to the caller.
// Why a client without its tokens sends nothing; names the keys to set.
std::string NotConfiguredReason();

class MewsClient {
 public:
  MewsClient(std::string baseURL, std::string clientToken, std::string accessToken, std::string clientName,
             common::ClientOptions options = {.timeout = kMewsExchangeTimeout, .caFile = ""});
  // From the `mewsconn` section: platform address, tokens, client name, and
  // the extra trusted authorities of `mews_ca_file`.
  explicit MewsClient(const config::Config& cfg);

  // Told of every exchange: the operation, "ok" (2xx), "rate_limited"
  // (429), "error" (another status) or "failed" (no answer), and its time.
  // Set before the client is shared.
  using Observer = std::function<void(std::string_view operation, std::string_view outcome, double seconds)>;
  void Observe(Observer observer) { observer_ = std::move(observer); }
  // Why the last exchange with Mews failed; nullopt when it succeeded or
  // none was made yet.
  std::optional<std::string> LastFailure() const;
  // Without both tokens no request is sent: each fails at once with
  // NotConfiguredReason(), and LastFailure stays as it was.
  bool Configured() const { return !clientToken_.empty() && !accessToken_.empty(); }

  // One exchange. Logs "[mewsconn] Mews API request to <operation> (v<version>)".
  // Errors: "marshal request: ...", "http request: ...", "mews API error
  // <status>: <whole body>" for any non-2xx status, "unmarshal response: ..."
  // for a 2xx body that is not a JSON object (the tokens masked in the
  // body). A body of JSON null reads as {}.
  [[nodiscard]] common::Result<common::Json> makeRequest(std::string_view operation, const common::Json& fields,
                                                         std::string_view version = kMewsAPIVersion);

  // A paged listing: sends `fields` with "Limitation" {"Count": pageSize} and,
  // after the first page, the answer's "Cursor". Stops on a page with fewer
  // than pageSize items in `listKeys[0]`, or when "Cursor" is missing, null,
  // empty or unchanged. Returns one object whose `listKeys` hold every page's
  // items in order (a secondary key absent from every page gives an empty
  // list). A page without the list `listKeys[0]` (a JSON null answer
  // included) fails the listing with "unmarshal response: ...".
  [[nodiscard]] common::Result<common::Json> GetAllPages(std::string_view operation, const common::Json& fields,
                                                         const std::vector<std::string>& listKeys, int pageSize);

  // "reservations/getAll/2023-06-06" -> {"Reservations": [...]}.
  // With IDs: "ReservationIds" in batches of kMaxIDsPerRequest and no time
  // window, even when times are given. Without IDs: the "UpdatedUtc" window
  // [from, to], an empty from meaning now and an empty to now + 24 h.
  // "States" whenever states are given.
  [[nodiscard]] common::Result<common::Json> GetReservations(const std::string& updatedFrom,
                                                             const std::string& updatedTo,
                                                             const std::vector<std::string>& states,
                                                             const std::vector<std::string>& reservationIDs);

  // Every checked-in stay: state "Started" and no time filter (Mews takes
  // States alone), so neither a long stay nor a wrong local clock drops a
  // guest from the listing. -> {"Reservations": [...]}.
  [[nodiscard]] common::Result<common::Json> GetCheckedInReservations();

  // "customers/getAll" with "CustomerIds" in batches, "Extent"
  // {"Customers": true} -> {"Customers": [...]}. No IDs: {"Customers": []}
  // without asking Mews (Mews would list the whole customer base).
  [[nodiscard]] common::Result<common::Json> GetCustomers(const std::vector<std::string>& customerIDs);

  // "resources/getAll" with the extent Resources -> {"Resources": [...]}.
  // With IDs: "ResourceIds" in batches, rooms only. With no IDs (every room
  // of the hotel) the answer also holds "ResourceCategories" and
  // "ResourceCategoryAssignments", read from GetServices /
  // GetResourceCategories / GetResourceCategoryAssignments (Mews has
  // discontinued the category extents); when those fail, it is logged
  // ("[mewsconn] Error fetching resource categories: ...") and the rooms come
  // without categories and with "CategoriesUnread": true rather than failing.
  [[nodiscard]] common::Result<common::Json> GetResources(const std::vector<std::string>& resourceIDs);

  // "companionships/getAll" with "ReservationIds" in batches ->
  // {"Companionships": [{"CustomerId", "ReservationId", ...}]}: the people
  // staying on each reservation (a company's stay names its guests so).
  [[nodiscard]] common::Result<common::Json> GetCompanionships(const std::vector<std::string>& reservationIDs);

  // "services/getAll" -> {"Services": [...]}: the ids that category reads need.
  [[nodiscard]] common::Result<common::Json> GetServices();
  // "resourceCategories/getAll" with "ServiceIds" (required by Mews) ->
  // {"ResourceCategories": [...]}. No service IDs: an empty list.
  [[nodiscard]] common::Result<common::Json> GetResourceCategories(const std::vector<std::string>& serviceIDs);
  // "resourceCategoryAssignments/getAll" with "ResourceCategoryIds"
  // (required by Mews) -> {"ResourceCategoryAssignments": [...]}.
  [[nodiscard]] common::Result<common::Json> GetResourceCategoryAssignments(
      const std::vector<std::string>& categoryIDs);

  // The same reads as typed records, each answer read once (mews_records.h).
  [[nodiscard]] common::Result<std::vector<mews::Reservation>> ReadReservations(
      const std::vector<std::string>& reservationIDs);
  [[nodiscard]] common::Result<std::vector<mews::Reservation>> ReadCheckedIn();
  [[nodiscard]] common::Result<std::vector<mews::Customer>> ReadCustomers(const std::vector<std::string>& customerIDs);
  // No ids: every room of the hotel, with the categories.
  [[nodiscard]] common::Result<HotelRooms> ReadRooms(const std::vector<std::string>& resourceIDs);
  [[nodiscard]] common::Result<std::vector<mews::Companionship>> ReadCompanionships(
      const std::vector<std::string>& reservationIDs);

  // The hotel's name from "configuration/get" -> Enterprise.Name; empty text
  // on any failure. Logs "[mewsconn] Failed to get Mews configuration: ..."
  // or "[mewsconn] Mews configuration missing Enterprise field"; a Name that
  // is not text gives "" without a log line.
  std::string GetHotelName();
  // "configuration/get" -> the enterprise; fails like makeRequest, or with
  // "Mews configuration missing Enterprise field" (`noEnterprise`).
  [[nodiscard]] std::expected<Enterprise, ConfigurationError> GetConfiguration();

  const std::string& BaseURL() const { return baseURL_; }

 private:
  // `status` gets the HTTP status of a reply that came (0 when none did).
  [[nodiscard]] common::Result<common::Json> exchange(std::string_view operation, const common::Json& fields,
                                                      std::string_view version, int& status);
  // makeRequest, telling the status of the reply.
  [[nodiscard]] common::Result<common::Json> ask(std::string_view operation, const common::Json& fields,
                                                 std::string_view version, int& status);
  // A paged listing per batch of IDs under `idKey`, joined.
  [[nodiscard]] common::Result<common::Json> getBatched(std::string_view operation, const common::Json& fields,
                                                        std::string_view idKey, const std::vector<std::string>& ids,
                                                        const std::vector<std::string>& listKeys, int pageSize);
  [[nodiscard]] common::Result<void> fillCategories(common::Json& resources);
  // The text with the configured tokens masked.
  std::string scrub(std::string text) const;

  std::string baseURL_;
  std::string clientToken_;
  std::string accessToken_;
  std::string clientName_;
  common::HttpClient http_;
  Observer observer_;
  mutable common::Mutex lastMu_;
  std::optional<std::string> lastFailure_ GUARDED_BY(lastMu_);
};

// The body of a 2xx answer as makeRequest reads it: a JSON object (JSON null
// reads as {}); anything else fails with "unmarshal response: ...".
[[nodiscard]] common::Result<common::Json> ReadMewsAnswer(std::string_view body);

}  // namespace velmaro::mewsconn
