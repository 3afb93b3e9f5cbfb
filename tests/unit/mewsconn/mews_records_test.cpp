// Mews's objects read into records: every field the connector reads, the
// older names beside the current ones, absent fields, and fields of the
// wrong type (which read as absent).
#include "mewsconn/mews_records.h"

#include <gtest/gtest.h>

namespace velmaro::mewsconn::mews {
namespace {

using common::Json;

// Feeds hand-written JSON to the functions that read Mews's objects and compares the records they
// return with expected ones. The readers of a single object mostly run through tables of a name,
// an object and the wanted record, so a new shape of input is one more row. The list readers take
// a whole answer and find their own array in it, and the webhook reader is checked for the events
// it keeps and for how it tells the two kinds of message apart. The tests share no state and can
// run in any order.
TEST(MewsRecordsTest, Reservations) {
  struct Case {
    const char* name;
    Json object;
    // Fields the initializer leaves out keep the record's defaults, so comparing whole records
    // also checks that nothing is filled in from a field that was absent or unusable.
    Reservation want;
  };
  // Where a current and an older name stand side by side they hold different values, so a row
  // shows which one wins: "c1" beats "old", and the scheduled times beat "old-start" and
  // "old-end". The older name is used when the current one is empty text (r2 has AccountId "" and
  // gets "c2") and also when it has the wrong type (ScheduledEndUtc 5 gives way to EndUtc "e").
  const Case kCases[] = {
      {"every field",
       {{"Id", "r1"},
        {"State", "Started"},
        {"AccountId", "c1"},
        {"CustomerId", "old"},
        {"AccountType", "Customer"},
        {"AssignedResourceId", "room"},
        {"ServiceId", "s1"},
        {"ScheduledStartUtc", "2025-03-14T14:00:00Z"},
        {"ScheduledEndUtc", "2025-03-16T10:00:00Z"},
        {"StartUtc", "old-start"},
        {"EndUtc", "old-end"},
        {"ActualStartUtc", "2025-03-14T15:00:00Z"},
        {"ActualEndUtc", "2025-03-16T09:00:00Z"},
        {"UpdatedUtc", "2025-03-14T15:00:01Z"}},
       {.id = "r1",
        .state = "Started",
        .accountId = "c1",
        .companyOwned = false,
        .assignedResourceId = "room",
        .serviceId = "s1",
        .startUtc = "2025-03-14T14:00:00Z",
        .endUtc = "2025-03-16T10:00:00Z",
        .actualStartUtc = "2025-03-14T15:00:00Z",
        .actualEndUtc = "2025-03-16T09:00:00Z",
        .updatedUtc = "2025-03-14T15:00:01Z"}},
      {"older names: CustomerId, StartUtc, EndUtc",
       {{"Id", "r2"}, {"AccountId", ""}, {"CustomerId", "c2"}, {"StartUtc", "s"}, {"EndUtc", "e"}},
       {.id = "r2", .accountId = "c2", .startUtc = "s", .endUtc = "e"}},
      {"a company's stay",
       {{"AccountId", "firm"}, {"AccountType", "Company"}},
       {.accountId = "firm", .companyOwned = true}},
      {"absent fields", Json::object(), {}},
      {"wrong types read as absent",
       {{"Id", 7},
        {"State", true},
        {"AccountId", Json::array()},
        {"CustomerId", "c3"},
        {"AccountType", 1},
        {"AssignedResourceId", nullptr},
        {"ScheduledEndUtc", 5},
        {"EndUtc", "e"}},
       {.accountId = "c3", .endUtc = "e"}},
      {"not an object", Json::array({1, 2}), {}},
  };
  for (const auto& c : kCases) {
    // EXPECT_EQ does not end the loop on a mismatch, so the row's name has to be in the trace to
    // tell which row failed.
    SCOPED_TRACE(c.name);
    // The last row passes an array: the reader must answer with a default record there instead of
    // throwing.
    EXPECT_EQ(ReadReservation(c.object), c.want);
  }
}

TEST(MewsRecordsTest, CustomersCompaniesAndCompanions) {
  struct Case {
    const char* name;
    Json object;
    Customer want;
  };
  // Sex and Gender are read side by side and neither replaces the other: the first row keeps
  // "Female" and "Male" both. An empty Sex or BirthDate is expected back as empty text, unlike a
  // reservation's empty AccountId, which gives way to the older name.
  const Case kCases[] = {
      {"every field",
       {{"Id", "c1"},
        {"FirstName", "Anna"},
        {"LastName", "Berg"},
        {"LanguageCode", "de-DE"},
        {"Sex", "Female"},
        {"Gender", "Male"},
        {"BirthDate", "1980-02-29"}},
       {.id = "c1",
        .firstName = "Anna",
        .lastName = "Berg",
        .languageCode = "de-DE",
        .sex = "Female",
        .gender = "Male",
        .birthDate = "1980-02-29"}},
      {"nulls and absent fields", {{"Id", "c2"}, {"LanguageCode", nullptr}, {"Sex", nullptr}}, {.id = "c2"}},
      {"empty text is text", {{"Sex", ""}, {"BirthDate", ""}}, {.sex = "", .birthDate = ""}},
      {"wrong types read as absent",
       {{"FirstName", 7}, {"LastName", Json::object()}, {"Sex", 1}, {"Gender", 2}, {"BirthDate", false}},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadCustomer(c.object), c.want);
  }
  // The expected records are built by position here, id before name, so reordering the fields of
  // Company would change what this line checks without a compile error.
  EXPECT_EQ(ReadCompany({{"Id", "f1"}, {"Name", "Firm"}}), (Company{"f1", "Firm"}));
  EXPECT_EQ(ReadCompany({{"Id", 1}}), Company{});
  // By position again: own id, then customer, then reservation. The three values differ, so two
  // swapped fields would show.
  EXPECT_EQ(ReadCompanionship({{"Id", "k1"}, {"CustomerId", "c1"}, {"ReservationId", "r1"}}),
            (Companionship{"k1", "c1", "r1"}));
  // Null and a number both leave their field at its default, as does the missing Id.
  EXPECT_EQ(ReadCompanionship({{"CustomerId", nullptr}, {"ReservationId", 3}}), Companionship{});
}

TEST(MewsRecordsTest, RoomsAndTheirCategories) {
  struct ResourceCase {
    const char* name;
    Json object;
    Resource want;
  };
  // The wanted values stand in the order id, name, state, kind. The first row has both a
  // discriminator "Space" and a Type "Room" and wants "Space", so the nested kind goes first. Type
  // is used when Data is missing or is an object without a discriminator. In the last row Data is
  // plain text, which must not be looked into as if it were an object.
  const ResourceCase kResources[] = {
      {"current form: the kind in Data",
       {{"Id", "x"}, {"Name", "101"}, {"State", "Dirty"}, {"Data", {{"Discriminator", "Space"}}}, {"Type", "Room"}},
       {"x", "101", "Dirty", "Space"}},
      {"older form: Type", {{"Id", "y"}, {"Name", "P1"}, {"Type", "ParkingSpot"}}, {"y", "P1", "", "ParkingSpot"}},
      {"Data without a discriminator", {{"Data", {{"Value", {}}}}, {"Type", "Room"}}, {"", "", "", "Room"}},
      {"wrong types", {{"Id", 1}, {"Name", 101}, {"Data", "Space"}, {"Type", 2}}, {}},
  };
  for (const auto& c : kResources) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadResource(c.object), c.want);
  }

  struct CategoryCase {
    const char* name;
    Json object;
    ResourceCategory want;
  };
  // The wanted values stand in the order id, type, service id, name. The name is searched in three
  // steps: a usable text in Names, then Name, then the word "Unknown". In the first row the German
  // text is empty and is passed over, so "Double" is taken; in the second the one entry is a
  // number, so "Single" is taken from Name.
  const CategoryCase kCategories[] = {
      {"a name by language wins",
       {{"Id", "k"},
        {"Type", "Room"},
        {"ServiceId", "s"},
        {"Names", {{"de-DE", ""}, {"en-US", "Double"}}},
        {"Name", "Old"}},
       {"k", "Room", "s", "Double"}},
      {"no usable name by language: the plain one",
       {{"Names", {{"en-US", 3}}}, {"Name", "Single"}},
       {"", "", "", "Single"}},
      {"no name at all", {{"Names", "Double"}}, {"", "", "", "Unknown"}},
  };
  for (const auto& c : kCategories) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadResourceCategory(c.object), c.want);
  }
  // By position: the resource first, then the category. Both are plain ids, so the compiler would
  // not notice them swapped.
  EXPECT_EQ(ReadCategoryAssignment({{"ResourceId", "x"}, {"CategoryId", "k"}}), (CategoryAssignment{"x", "k"}));
  EXPECT_EQ(ReadCategoryAssignment({{"ResourceId", 1}}), CategoryAssignment{});
  EXPECT_EQ(ReadService({{"Id", "s"}, {"Name", "Accommodation"}}), (Service{"s", "Accommodation"}));
}

TEST(MewsRecordsTest, ListsKeepTheirOrderAndSkipWhatIsNoObject) {
  // The list mixes two objects with a number and a null. The ids are "b" then "a", so a reader
  // that sorted by id would be caught. Customers is there but is text, and Resources is missing
  // altogether.
  const Json answer{{"Reservations", {{{"Id", "b"}}, 5, {{"Id", "a"}}, nullptr}}, {"Customers", "none"}};
  const auto reservations = Reservations(answer);
  // Must stop the test on failure, since the next lines index into the list.
  ASSERT_EQ(reservations.size(), 2u);
  EXPECT_EQ(reservations[0].id, "b");
  EXPECT_EQ(reservations[1].id, "a");
  // A list of the wrong type and a missing list both read as empty, so a caller cannot tell them
  // apart by the result.
  EXPECT_TRUE(Customers(answer).empty());
  EXPECT_TRUE(Resources(answer).empty());
}

TEST(MewsRecordsTest, WebhookMessages) {
  // Five entries, four of them objects: two whole events, one whose Value is text, one whose
  // Discriminator is a number, and one that is just a string.
  const WebhookMessage general =
      ReadWebhookMessage({{"EnterpriseId", "e1"},
                          {"IntegrationId", "i1"},
                          {"Events",
                           {{{"Discriminator", "ServiceOrderUpdated"}, {"Value", {{"Id", "r1"}}}},
                            {{"Discriminator", "CustomerUpdated"}, {"Value", {{"Id", "c1"}}}},
                            {{"Discriminator", "ServiceOrderUpdated"}, {"Value", "r2"}},
                            {{"Discriminator", 5}},
                            "not an event"}}});
  EXPECT_EQ(general.enterpriseId, "e1");
  EXPECT_FALSE(general.Integration());
  // The bare string is dropped, but an object with unusable fields keeps its place as an event
  // with empty texts. Callers must therefore expect events with an empty discriminator or id.
  ASSERT_EQ(general.events.size(), 4u);
  EXPECT_EQ(general.events[0].discriminator, "ServiceOrderUpdated");
  EXPECT_EQ(general.events[0].id, "r1");
  EXPECT_EQ(general.events[1].id, "c1");
  EXPECT_EQ(general.events[2].id, "") << "a Value that is no object names nothing";
  EXPECT_EQ(general.events[3].discriminator, "");

  // An Action without an Events key makes an integration message; the next check adds Events as
  // null and the answer turns to false, so the key's presence decides and not its content.
  const WebhookMessage integration = ReadWebhookMessage({{"Action", "IntegrationCreated"}, {"Data", {}}});
  EXPECT_TRUE(integration.Integration());
  EXPECT_EQ(integration.action, "IntegrationCreated");
  EXPECT_FALSE(ReadWebhookMessage({{"Action", "IntegrationCreated"}, {"Events", nullptr}}).Integration())
      << "events of any type make it a general webhook";
  // With no Events key at all the list is empty.
  EXPECT_TRUE(ReadWebhookMessage(Json::object()).events.empty());
}

}  // namespace
}  // namespace velmaro::mewsconn::mews
