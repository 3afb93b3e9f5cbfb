#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace velmaro::sim {

// A stand-in for the Mews Connector API over HTTPS, with the webhook sender.
// Serves POST /api/connector/v1/<operation> for
//   configuration/get, reservations/getAll/2023-06-06, customers/getAll,
//   resources/getAll, services/getAll, resourceCategories/getAll,
//   resourceCategoryAssignments/getAll, companionships/getAll
// as Mews documents them: "ClientToken"/"AccessToken" checked (401 on a wrong
// one), "Client" required (400 without it), "Limitation" {"Count" 1..1000,
// "Cursor"} required on listings, IDs filters at most 1000 long, time
// filters {"StartUtc","EndUtc"} at most three months long, errors as
// {"Message", "RequestId", "Details"}, every answer with a "Request-Id"
// header (the error's RequestId). Listings are ordered by Id (descending with
// SetNewestFirst, as Mews pages newest first); a page's "Cursor" is its last
// item's Id and the next page starts after it; a short page is the last.
//
// The hotel has an accommodation service ("Accommodation") and whatever other
// services a test adds (parking, meeting rooms); a reservation belongs to the
// service of its resource's category. Its owner ("AccountId") is a customer or
// a company; the people staying are its companions.
//
// Scripted changes (CheckIn, CheckOut, MoveRoom, TouchReservation,
// SetLanguage, SetName) update the data and post the matching webhook to the
// connector, with the secret as the "Token" query parameter:
// "ServiceOrderUpdated" for reservation changes, "CustomerUpdated" for
// customer changes (as Mews does; the connector reads reservations only, so
// those reach it through reconciliation). Nothing stops two reservations from
// being Started in one room at once (Mews "shares").
//
// Mews's rougher edges are switches, all off by default: ServiceOrderUpdated
// for customer edits, re-sent webhooks, unrelated and repeated events in one
// message, held and re-ordered deliveries, a per-token rate limit, and the
// faults below.
class MewsSimulator {
 public:
  struct Options {
    std::string clientToken = "sim-client-token";
    std::string accessToken = "sim-access-token";
    std::string hotelName = "Hotel Velmaro";
    // Server certificate and key (PEM). Defaults: the test fixtures for
    // 127.0.0.1/localhost, issued by the test CA.
    std::string certFile{};
    std::string keyFile{};
    // Where webhooks go, e.g. "http://127.0.0.1:5001/webhook/mews"; empty:
    // none are sent. The secret is appended as "?Token=<secret>" when set.
    std::string webhookURL{};
    std::string webhookSecret{};
    // The hotel's EnterpriseId (configuration/get, every record and webhook);
    // empty: generated, and GetOptions() shows the one chosen.
    std::string enterpriseId{};
  };

  enum class Fault {
    None,
    Status500,       // 500 {"Message": ...}
    RateLimited,     // 429 with "Retry-After" (seconds)
    Slow,            // the normal answer after `delay`
    Garbage,         // 200 with a body that is not JSON
    JSONNull,        // 200 with the body null
    DropWebhooks,    // webhooks are recorded as dropped and never sent (a re-send still is, see SetWebhookResend)
    EmptyListing,    // a well-formed listing with its lists empty and "Cursor" null
    PartialListing,  // a well-formed listing without every other item (the 2nd, 4th, ...) and "Cursor" null
    RequestTimeout,  // 408 {"Message": "Request timeout..."} to listings asking for more than `maxCount`
  };

  struct FaultSpec {
    Fault fault = Fault::None;
    // Only requests of this operation ("customers/getAll"); empty: all, except
    // EmptyListing and PartialListing, which then damage
    // reservations/getAll/2023-06-06 only.
    std::string operation{};
    // EmptyListing and PartialListing: leave reads by "ReservationIds" alone,
    // so only the listing misbehaves and a read of the left-out stays by
    // their Ids tells the truth.
    bool listingOnly = false;
    std::chrono::milliseconds delay{0};  // Slow
    int retryAfterSeconds = 1;           // RateLimited
    // Requests the fault lets through before it starts (e.g. fail the second
    // page), then how many it applies to (-1: all that follow). Counted over
    // the requests it matches; for DropWebhooks, over webhook messages.
    int skip = 0;
    int count = -1;
    // RequestTimeout: only listings whose "Limitation.Count" exceeds this, so
    // a client asking again with smaller pages gets through; 0: every listing.
    int maxCount = 0;
  };

  struct Customer {
    std::string id{};  // empty: generated
    std::string firstName{};
    std::string lastName{};
    std::optional<std::string> languageCode{};  // null when absent
    std::optional<std::string> sex{};           // "Male" / "Female"; null when absent
    std::optional<std::string> birthDate{};     // YYYY-MM-DD; null when absent
  };

  struct Reservation {
    std::string id{};                  // empty: generated
    std::string state = "Confirmed";   // Confirmed, Started, Processed, Canceled, ...
    std::string accountId{};           // the owner: a customer or a company (AddCompany)
    std::string assignedResourceId{};  // may be empty
    std::string scheduledStartUtc{};   // UTC stamps with Z
    std::string scheduledEndUtc{};
    std::string updatedUtc{};  // empty: now
    // Empty: the service of the assigned resource's category, else accommodation.
    std::string serviceId{};
    std::string groupId{};  // the reservation group; empty: a group of its own
  };

  // A resource as Mews keeps it: a room, a bed, a parking spot, a desk.
  struct Resource {
    std::string name{};        // "101", "P12"
    std::string categoryId{};  // unknown or empty: in no category
    std::string state = "Inspected";
    // "Space", "Object" or "Person"; only spaces carry FloorNumber and
    // LocationNotes in their "Data.Value".
    std::string discriminator = "Space";
    std::string floorNumber{};                   // empty: the name's first character
    std::optional<std::string> locationNotes{};  // null when absent
  };

  struct RecordedRequest {
    std::string operation{};  // "customers/getAll"
    common::Json body{};      // as received (tokens included: test use only)
    int status = 0;           // what the simulator answered
  };

  struct Webhook {
    std::string url{};     // with the Token parameter
    common::Json body{};   // {"EnterpriseId","IntegrationId","Events":[...]}, or {"Action","Data"}
    int status = 0;        // the connector's answer; 0 when it could not be reached (or not sent)
    bool dropped = false;  // DropWebhooks was on: never sent
    bool held = false;     // HoldWebhooks was on: not sent yet; its delivery is recorded on release
    bool resent = false;   // a second delivery of an earlier message (SetWebhookResend)
  };

  MewsSimulator();
  explicit MewsSimulator(Options options);
  ~MewsSimulator();

  // Listens on host:port over TLS (port 0 picks one) and serves on a thread.
  [[nodiscard]] common::Result<void> Start(const std::string& host = "127.0.0.1", uint16_t port = 0);
  // Stops serving and re-sending (pending re-sends are discarded).
  void Stop();
  uint16_t Port() const;
  // "https://127.0.0.1:<port>": the connector's `mews_platform_address`.
  std::string PlatformAddress() const;
  const Options& GetOptions() const;
  // PEM file of the authority that issued the simulator's certificate.
  static std::string TestCAFile();

  void SetWebhookTarget(std::string url, std::string secret);

  // Each fault counts the requests it matches against its own skip and
  // count; of those active for a request, the first set applies. ClearFaults
  // removes all.
  void AddFault(FaultSpec fault);
  void ClearFaults();
  // Presents this certificate and key (PEM) to new connections from now on,
  // e.g. one issued for another host; empty: the ones the simulator started with.
  common::Result<void> UseCertificate(const std::string& certFile = "", const std::string& keyFile = "");
  // Whether resources/getAll serves the deprecated category extents (on by
  // default); off, categories come only from the category operations.
  void SetCategoryExtents(bool served);
  // Whether reservations carry the deprecated "StartUtc"/"EndUtc" besides the
  // "Scheduled..." names (on by default).
  void SetDeprecatedTimeFields(bool served);
  // Whether resources carry the legacy "Type" (their category's type, "Room"
  // without one) besides "Data" (on by default). Current Mews sends no such
  // field: a resource's kind is "Data.Discriminator", a room's is its
  // category's "Type".
  void SetResourceTypeField(bool served);
  // Listings newest first, as Mews pages: here Ids descending, and the page
  // after a cursor holds the Ids below it.
  void SetNewestFirst(bool on);
  // Whether a 401 names the refused AccessToken in its "Message", as real
  // Mews error texts may (off by default).
  void SetEchoTokenInErrors(bool on);
  // The hotel's IANA time zone, Enterprise.TimeZoneIdentifier ("UTC" by default).
  void SetTimeZone(std::string zone);
  // At most `requests` requests per access token in any `window` (sliding);
  // one beyond gets 429 with "Retry-After" in whole seconds (at least 1) until
  // a place frees up. Refused requests do not count. requests <= 0: no limit.
  void SetRateLimit(int requests, std::chrono::milliseconds window);

  // Webhook behaviour. When on, SetLanguage and SetName also send a
  // "ServiceOrderUpdated" for each Started or Processed reservation of the
  // customer, in the same message as the "CustomerUpdated" (their UpdatedUtc
  // stays as it is: the reservation itself did not change).
  void SetServiceOrderUpdatedOnCustomerEdit(bool on);
  // Every webhook message that was sent (or dropped) is posted again, with
  // the same body, `delay` later, from a thread of the simulator; those
  // deliveries are recorded with `resent`. nullopt: no re-sends (pending ones
  // are discarded, as they are by Stop).
  void SetWebhookResend(std::optional<std::chrono::milliseconds> delay);
  // Every message also carries unrelated events ("CustomerUpdated" and
  // "ResourceUpdated" for other Ids, the first before the real ones) and each
  // of its "ServiceOrderUpdated" events twice.
  void SetExtraEvents(bool on);
  // From now on scripted changes record their webhook as held and return at
  // once, without sending it.
  void HoldWebhooks();
  // Ends holding and posts the held messages, oldest first or, with
  // `reverse`, newest first; returns their deliveries with the statuses.
  std::vector<Webhook> ReleaseWebhooks(bool reverse = false);

  // Data. Each returns the Id.
  // A bookable service besides accommodation ("Parking", "Meeting rooms").
  std::string AddService(const std::string& name);
  // A category of rooms ("Room") in the accommodation service.
  std::string AddCategory(const std::string& name);
  // A category of another type ("ParkingSpot", "MeetingRoom", "Dorm", ...),
  // in `serviceId`; empty or unknown: accommodation.
  std::string AddCategory(const std::string& name, const std::string& type, const std::string& serviceId = "");
  std::string AddRoom(const std::string& name, const std::string& categoryId = "");
  std::string AddResource(Resource resource);
  std::string AddCustomer(Customer customer);
  // A company: a reservation's owner, never listed by customers/getAll.
  std::string AddCompany(const std::string& name);
  std::string AddReservation(Reservation reservation);
  // Makes the customer a companion (one of the people staying) of the
  // reservation; the companionship's Id, or an error for an unknown Id.
  [[nodiscard]] common::Result<std::string> AddCompanion(const std::string& reservationId,
                                                         const std::string& customerId);
  std::optional<common::Json> GetReservation(const std::string& id) const;

  // Scripted changes; each returns the webhook it sent (or dropped, or held)
  // once the connector answered, or an error for an unknown Id.
  [[nodiscard]] common::Result<Webhook> CheckIn(const std::string& reservationId);
  [[nodiscard]] common::Result<Webhook> CheckOut(const std::string& reservationId);
  [[nodiscard]] common::Result<Webhook> MoveRoom(const std::string& reservationId, const std::string& roomId);
  // An edit the connector does not read (a note, a rate, an invoice closed
  // after departure): bumps UpdatedUtc only, in any state.
  [[nodiscard]] common::Result<Webhook> TouchReservation(const std::string& reservationId);
  [[nodiscard]] common::Result<Webhook> SetLanguage(const std::string& customerId, const std::string& languageCode);
  [[nodiscard]] common::Result<Webhook> SetName(const std::string& customerId, const std::string& firstName,
                                                const std::string& lastName);
  // Posts one webhook with a "ServiceOrderUpdated" event per reservation ID.
  Webhook NotifyReservations(const std::vector<std::string>& reservationIds);
  // The same from another hotel using this integration: another EnterpriseId
  // and IntegrationId (the same for every such message), to the same address.
  Webhook SendForeignWebhook(const std::vector<std::string>& reservationIds);
  // An integration webhook, the older form {"Action": ..., "Data": {...}}
  // with neither EnterpriseId nor Events. "Data" is what Mews sends for the
  // action ("IntegrationCreated": Enterprise, Service, Requestor, AccessToken,
  // CreatedUtc, IsEnabled, Integration; "IntegrationApiKeyCreated":
  // Integration, ApiKey; "IntegrationDeleted": DeletedUtc, Integration;
  // others: Integration), each token a new one of Mews's form; the members of
  // an object `data` replace those, any other non-null `data` is sent as it is.
  Webhook SendIntegrationWebhook(std::string action, common::Json data = nullptr);

  std::vector<RecordedRequest> Requests() const;
  // Requests of one operation, oldest first.
  std::vector<RecordedRequest> Requests(const std::string& operation) const;
  void ClearRequests();
  // Every message as sent, dropped or held, and every later delivery
  // (released or re-sent), in the order they happened.
  std::vector<Webhook> Webhooks() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmaro::sim
