#pragma once

// Mews's answers as the connector reads them: each object of an answer is
// read once, here, into a record; nothing past the client looks at Mews's
// field names. A field counts only when present with its JSON type (text as
// text, an object as an object): anything else reads as absent, which is
// empty text for the texts below and nullopt for the optional ones.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace velmaro::mewsconn::mews {

// reservations/getAll: one booking of one resource.
struct Reservation {
  std::string id{};
  std::string state{};  // "Confirmed", "Started" (checked in), "Processed" (checked out), "Canceled", ...
  // The owner: "AccountId" when non-empty text, else the "CustomerId" of
  // older payloads.
  std::string accountId{};
  bool companyOwned = false;  // "AccountType" "Company": the people staying are its companions
  std::string assignedResourceId{};
  std::string serviceId{};
  // "ScheduledStartUtc" / "ScheduledEndUtc", else the deprecated
  // "StartUtc" / "EndUtc" of older payloads.
  std::string startUtc{};
  std::string endUtc{};
  std::string actualStartUtc{};
  std::string actualEndUtc{};
  std::string updatedUtc{};

  bool operator==(const Reservation&) const = default;
};

// customers/getAll: a person.
struct Customer {
  std::string id{};
  std::string firstName{};
  std::string lastName{};
  std::string languageCode{};
  std::optional<std::string> sex{};        // "Sex": "Male" / "Female"; text only
  std::optional<std::string> gender{};     // the "Gender" of older payloads; text only
  std::optional<std::string> birthDate{};  // as Mews writes it

  bool operator==(const Customer&) const = default;
};

// A company owning reservations (never listed by customers/getAll).
struct Company {
  std::string id{};
  std::string name{};

  bool operator==(const Company&) const = default;
};

// resources/getAll: a room, a bed, a parking spot, a desk.
struct Resource {
  std::string id{};
  std::string name{};   // the room number as staff know it
  std::string state{};  // Dirty, Clean, Inspected, OutOfService, OutOfOrder
  // "Data.Discriminator" ("Space", "Object", ...), else the "Type" of older
  // answers.
  std::string kind{};

  bool operator==(const Resource&) const = default;
};

// resourceCategories/getAll.
struct ResourceCategory {
  std::string id{};
  std::string type{};  // "Room", "ParkingSpot", ...
  std::string serviceId{};
  // A non-empty text of "Names" (by language; the first met in key order),
  // else "Name", else "Unknown".
  std::string name{};

  bool operator==(const ResourceCategory&) const = default;
};

// resourceCategoryAssignments/getAll.
struct CategoryAssignment {
  std::string resourceId{};
  std::string categoryId{};

  bool operator==(const CategoryAssignment&) const = default;
};

// services/getAll.
struct Service {
  std::string id{};
  std::string name{};

  bool operator==(const Service&) const = default;
};

// companionships/getAll: one person staying on one reservation.
struct Companionship {
  std::string id{};
  std::string customerId{};
  std::string reservationId{};

  bool operator==(const Companionship&) const = default;
};

// One webhook message: {"EnterpriseId", "IntegrationId", "Events": [{
// "Discriminator", "Value": {"Id"}}]}, or an older integration webhook
// {"Action", "Data"}.
struct WebhookEvent {
  std::string discriminator{};  // "ServiceOrderUpdated" for a reservation's change
  std::string id{};             // "Value.Id": the reservation's, for those
};

struct WebhookMessage {
  std::string enterpriseId{};  // the hotel it is about; empty when not said
  std::vector<WebhookEvent> events{};
  bool hasEvents = false;  // "Events" is there, whatever its type
  std::string action{};    // the integration webhook's "Action"

  // An integration webhook: an action, and no events.
  bool Integration() const { return !action.empty() && !hasEvents; }
};

inline constexpr std::string_view kServiceOrderUpdated = "ServiceOrderUpdated";

WebhookMessage ReadWebhookMessage(const common::Json& body);

// The readers of one object; a non-object reads as an empty record.
Reservation ReadReservation(const common::Json& object);
Customer ReadCustomer(const common::Json& object);
Company ReadCompany(const common::Json& object);
Resource ReadResource(const common::Json& object);
ResourceCategory ReadResourceCategory(const common::Json& object);
CategoryAssignment ReadCategoryAssignment(const common::Json& object);
Service ReadService(const common::Json& object);
Companionship ReadCompanionship(const common::Json& object);

// Every object of the answer's list `key`, read in order (non-objects
// skipped; a missing list gives none).
template <typename Record>
std::vector<Record> ReadList(const common::Json& answer, std::string_view key, Record (*read)(const common::Json&)) {
  std::vector<Record> out;
  for (const common::Json* object : common::GetObjects(answer, key)) out.push_back(read(*object));
  return out;
}

std::vector<Reservation> Reservations(const common::Json& answer);
std::vector<Customer> Customers(const common::Json& answer);
std::vector<Resource> Resources(const common::Json& answer);
std::vector<ResourceCategory> ResourceCategories(const common::Json& answer);
std::vector<CategoryAssignment> CategoryAssignments(const common::Json& answer);
std::vector<Service> Services(const common::Json& answer);
std::vector<Companionship> Companionships(const common::Json& answer);

}  // namespace velmaro::mewsconn::mews
