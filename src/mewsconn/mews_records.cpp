/*
 * Turns decoded JSON answers and webhook bodies into plain records. The list functions at the end
 * each hand one single-object reader to ReadList, which applies it to the objects of the named
 * list in order. The readers share no state, so they may be called in any order. None of them
 * reports a failure: a missing or mistyped field becomes a default value, so a record can come
 * back with an empty id.
 */
#include "mewsconn/mews_records.h"

namespace velmaro::mewsconn::mews {
namespace {

using common::GetString;
using common::Json;

// The text of `key`, else that of `older` (a field's deprecated name).
std::string eitherText(const Json& object, std::string_view key, std::string_view older) {
  // An older name counts also when the newer one is present but empty: "AccountId" "" with
  // "CustomerId" "c1" gives "c1".
  return common::NonEmpty(GetString(object, key), GetString(object, older));
}

}  // namespace

// Start and end fall back separately, so one record may take its start from the scheduled name and
// its end from the deprecated one. Without "AccountType" the owner counts as a person.
Reservation ReadReservation(const Json& object) {
  return Reservation{
      .id = GetString(object, "Id"),
      .state = GetString(object, "State"),
      .accountId = eitherText(object, "AccountId", "CustomerId"),
      .companyOwned = GetString(object, "AccountType") == "Company",
      .assignedResourceId = GetString(object, "AssignedResourceId"),
      .serviceId = GetString(object, "ServiceId"),
      .startUtc = eitherText(object, "ScheduledStartUtc", "StartUtc"),
      .endUtc = eitherText(object, "ScheduledEndUtc", "EndUtc"),
      .actualStartUtc = GetString(object, "ActualStartUtc"),
      .actualEndUtc = GetString(object, "ActualEndUtc"),
      .updatedUtc = GetString(object, "UpdatedUtc"),
  };
}

Customer ReadCustomer(const Json& object) {
  Customer c{
      .id = GetString(object, "Id"),
      .firstName = GetString(object, "FirstName"),
      .lastName = GetString(object, "LastName"),
      .languageCode = GetString(object, "LanguageCode"),
      .sex = common::GetText(object, "Sex"),
      .gender = common::GetText(object, "Gender"),
      .birthDate = common::GetText(object, "BirthDate"),
  };
  return c;
}

Company ReadCompany(const Json& object) {
  return Company{.id = GetString(object, "Id"), .name = GetString(object, "Name")};
}

Resource ReadResource(const Json& object) {
  Resource r{.id = GetString(object, "Id"),
             .name = GetString(object, "Name"),
             .state = GetString(object, "State"),
             .kind = {}};
  // "Data" {"Discriminator": "Space"} gives "Space" even when "Type" is present too.
  if (const Json* data = common::GetObject(object, "Data")) r.kind = GetString(*data, "Discriminator");
  // Testing the text rather than the presence of "Data" also covers a "Data" object without a
  // usable discriminator.
  if (r.kind.empty()) r.kind = GetString(object, "Type");
  return r;
}

ResourceCategory ReadResourceCategory(const Json& object) {
  ResourceCategory c{.id = GetString(object, "Id"),
                     .type = GetString(object, "Type"),
                     .serviceId = GetString(object, "ServiceId"),
                     .name = {}};
  if (const Json* names = common::GetObject(object, "Names"); names != nullptr && names->is_object()) {
    // Empty and non-text names are passed over: {"de-DE": "", "en-US": "Suite"} gives "Suite". The
    // is_string check must come first, since get_ref throws on a value of another type.
    for (const auto& [language, name] : names->items()) {
      if (name.is_string() && !name.get_ref<const std::string&>().empty()) {
        c.name = name.get<std::string>();
        break;
      }
    }
  }
  if (c.name.empty()) c.name = common::NonEmpty(GetString(object, "Name"), "Unknown");
  return c;
}

CategoryAssignment ReadCategoryAssignment(const Json& object) {
  return CategoryAssignment{.resourceId = GetString(object, "ResourceId"),
                            .categoryId = GetString(object, "CategoryId")};
}

Service ReadService(const Json& object) {
  return Service{.id = GetString(object, "Id"), .name = GetString(object, "Name")};
}

Companionship ReadCompanionship(const Json& object) {
  return Companionship{.id = GetString(object, "Id"),
                       .customerId = GetString(object, "CustomerId"),
                       .reservationId = GetString(object, "ReservationId")};
}

WebhookMessage ReadWebhookMessage(const Json& body) {
  WebhookMessage m;
  m.enterpriseId = GetString(body, "EnterpriseId");
  m.action = GetString(body, "Action");
  // Presence alone is recorded: "Events": null yields no events, yet still keeps Integration()
  // false.
  m.hasEvents = body.is_object() && body.contains("Events");
  for (const Json* event : common::GetObjects(body, "Events")) {
    WebhookEvent e{.discriminator = GetString(*event, "Discriminator"), .id = {}};
    // An event without "Value" or its "Id" is still added, with an empty id, so the reader of the
    // events has to check for that.
    if (auto value = event->find("Value"); value != event->end()) e.id = GetString(*value, "Id");
    m.events.push_back(std::move(e));
  }
  return m;
}

std::vector<Reservation> Reservations(const Json& answer) { return ReadList(answer, "Reservations", &ReadReservation); }
std::vector<Customer> Customers(const Json& answer) { return ReadList(answer, "Customers", &ReadCustomer); }
std::vector<Resource> Resources(const Json& answer) { return ReadList(answer, "Resources", &ReadResource); }
std::vector<ResourceCategory> ResourceCategories(const Json& answer) {
  return ReadList(answer, "ResourceCategories", &ReadResourceCategory);
}
// The list's key is longer than this function's name; a mismatch would read as an empty list, not
// an error.
std::vector<CategoryAssignment> CategoryAssignments(const Json& answer) {
  return ReadList(answer, "ResourceCategoryAssignments", &ReadCategoryAssignment);
}
std::vector<Service> Services(const Json& answer) { return ReadList(answer, "Services", &ReadService); }
std::vector<Companionship> Companionships(const Json& answer) {
  return ReadList(answer, "Companionships", &ReadCompanionship);
}

}  // namespace velmaro::mewsconn::mews
