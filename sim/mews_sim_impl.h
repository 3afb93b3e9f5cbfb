#pragma once

// The Mews simulator's inside, shared by its parts, one file for each thing
// it simulates:
//   mews_sim.cpp         the server's life and the switches between Mews's forms
//   mews_data.cpp        the hotel's data, its JSON forms and the scripted changes
//   mews_operations.cpp  the Connector API operations and their request checks
//   mews_faults.cpp      scripted faults: failing answers, odd listings, rate
//                        limits and the webhooks' misbehaviour
//   mews_webhooks.cpp    the webhook sender (deliveries, holds, re-sends)
// The demo scenario, which drives a simulator from outside, is mews_demo.cpp.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/json.h"
#include "mews_sim.h"
#include "tls_serving.h"

namespace velmaro::sim {
namespace mews {

using common::Json;
using common::Request;
using common::Response;
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kReservationsOperation = "reservations/getAll/2023-06-06";

// A UUID-shaped identifier, as Mews uses.
std::string NewID();
// An access token as Mews issues them: 32 and 31 upper-case hex digits joined
// by a dash, the first 32 being the integration's Id without its dashes.
std::string NewAccessToken(const std::string& integrationId);
// Mews's error answer: "Details" only on its development environment, so
// null here; the "Request-Id" header repeats "RequestId".
Response MewsError(int status, std::string message);

// Thrown by request checks; becomes the error answer.
struct Refusal {
  int status;
  std::string message;
};

Json Nullable(const std::string& text);
Json Nullable(const std::optional<std::string>& text);

}  // namespace mews

struct MewsSimulator::Impl {
  using Json = mews::Json;
  using Request = mews::Request;
  using Response = mews::Response;
  using SteadyTime = mews::SteadyTime;

  Options options;

  // The certificate and key given at construction, once UseCertificate changed them.
  std::string startCert;
  std::string startKey;

  mutable std::mutex mu;
  std::condition_variable wake;  // interrupts Slow answers
  bool interrupt = false;

  struct ActiveFault {
    FaultSpec rule;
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
  std::multimap<SteadyTime, Webhook> pendingResends;
  bool resending = false;
  bool resendStop = false;
  std::condition_variable resendWake;
  std::thread resender;

  std::string enterpriseId = mews::NewID();
  std::string integrationId = mews::NewID();
  std::string serviceId = mews::NewID();  // accommodation
  std::string createdUtc = common::NowUTC();
  std::string timeZone = "UTC";
  // Another hotel that uses the same integration client.
  std::string foreignEnterpriseId = mews::NewID();
  std::string foreignIntegrationId = mews::NewID();

  struct Category {
    std::string name;
    int ordering = 0;
    std::string type = "Room";
    std::string serviceId;
  };
  struct Room {
    Resource resource;
    std::string assignmentId;
  };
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
  std::map<std::string, StayTimes> actual;
  std::map<std::string, std::string> numbers;  // reservation Id -> its "Number"

  std::vector<RecordedRequest> requests;
  std::vector<Webhook> webhooks;
  // Trusts the test authority too, so webhooks can go to an https address
  // on loopback (a hotel group's relay) as well as to the connector.
  std::unique_ptr<common::HttpClient> webhookClient = std::make_unique<common::HttpClient>(
      common::ClientOptions{.timeout = std::chrono::seconds(10), .caFile = MewsSimulator::TestCAFile()});

  // --- the hotel's data as Mews writes it (mews_data.cpp) ---

  Json reservationJSON(const Reservation& r) const;
  Json customerJSON(const Customer& c) const;
  Json roomJSON(const std::string& id, const Room& room) const;
  Json categoryJSON(const std::string& id, const Category& c) const;
  Json assignmentJSON(const std::string& roomId, const Room& r) const;
  // A scripted change of a reservation, stamped now; posts ServiceOrderUpdated.
  common::Result<Webhook> changeReservation(const std::string& id, const std::function<void(Reservation&)>& change);
  common::Result<Webhook> changeCustomer(const std::string& id, const std::function<void(Customer&)>& change);

  // --- operations; the caller holds mu (mews_operations.cpp) ---

  Json configurationLocked() const;
  Json reservationsLocked(const Json& body) const;
  Json customersLocked(const Json& body) const;
  Json resourcesLocked(const Json& body) const;
  Json servicesLocked(const Json& body) const;
  Json categoriesLocked(const Json& body) const;
  Json assignmentsLocked(const Json& body) const;
  // Mews wants one of the customer, reservation or group filters; the
  // companionship Ids alone do not do.
  Json companionshipsLocked(const Json& body) const;
  Json dispatchLocked(const std::string& operation, const Json& body) const;
  // The answer to one request of `operation`, faults and rate limit included.
  Response answer(const std::string& operation, const Json& body);
  Response handle(const Request& request);

  // --- scripted faults (mews_faults.cpp) ---

  // Counts one matching request (or webhook) against the fault's skip and
  // count; whether the fault applies to it.
  static bool take(ActiveFault& f);
  // The fault for this request, if any. Every fault that matches counts it.
  std::optional<FaultSpec> faultForLocked(const std::string& operation, const Json& body);
  // Whether to drop the next webhook message; counts it.
  bool dropWebhookLocked();
  // Counts the request against its token's window; when the window is full,
  // the whole seconds until a place frees up (the request is not counted).
  std::optional<int64_t> rateLimitLocked(const std::string& token);
  // What an active fault answers instead of the operation; nullopt when the
  // operation is to answer (after a Slow fault's wait, or to be damaged by
  // damageListing).
  std::optional<Response> faultAnswer(const FaultSpec& fault);
  // A listing's answer as a listing fault leaves it.
  static void damageListing(const FaultSpec& fault, Json& answer);

  // --- webhooks (mews_webhooks.cpp) ---

  std::string webhookURLLocked() const;
  // The message for `events` from a hotel's integration, with unrelated and
  // repeated events when asked.
  Json messageLocked(Json events, const std::string& enterprise, const std::string& integration) const;
  // The connector's status, 0 when it could not be reached or there is no address.
  int post(const Webhook& hook);
  void scheduleResendLocked(const Webhook& hook);
  // Posts a message (outside the lock) and records the delivery.
  Webhook deliver(Webhook hook);
  // Integration webhooks: Data for `action` as Mews documents it.
  Json integrationDataLocked(const std::string& action) const;
  // Sends a General webhook with `events` from this hotel or the other one.
  Webhook send(Json events, bool foreign = false);
  // Sends (or drops, or holds) the message `buildLocked` makes under the lock.
  Webhook sendMessage(const std::function<Json()>& buildLocked);
  std::vector<Webhook> release(bool reverse);
  void resendLoop();
  // Both with the serving lock held.
  void startResenderLocked();
  void stopResenderLocked();
  static Json event(std::string_view discriminator, const std::string& id);

  // --- lifecycle (mews_sim.cpp) ---

  // Slow answers wait until a stop.
  void onListening(bool listening);

  // Declared last: stopped before the state its handler reads goes away.
  SimServing serving{"mews-sim", [this](const Request& request) { return handle(request); },
                     [this](bool listening) { onListening(listening); }};
};

}  // namespace velmaro::sim
