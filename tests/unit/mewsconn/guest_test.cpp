/*
 * Checks how Mews reservations, customers and rooms are turned into a guestInfo, and how that
 * record is then posted to the check-in admin. JSON literals pass through the mews::Read functions
 * into tables keyed by id, so parsing is tested along with extraction. The first two tests stay in
 * memory; the last talks to a loopback peer and compares path, headers, body, outcome and log
 * text. Tests that expect a check-in time pin the clock before they build a guest, because that
 * time comes from the clock and not from the reservation.
 */
#include "mewsconn/guest.h"

#include <string>

#include "mewsconn/checkin_admin_client.h"
#include "support/fixed_clock.h"
#include "support/json_peer.h"

#include <gtest/gtest.h>

namespace velmaro::mewsconn {
namespace {

using common::Json;

// Mews's objects by id, read as the client reads them.
using Objects = std::vector<std::pair<std::string, Json>>;
// The key is the id given in the pair, not the object's own "Id", so a test may leave "Id" out of
// the object. If an id is repeated, the later object replaces the earlier one.
CustomersByID customersOf(const Objects& objects) {
  CustomersByID table;
  for (const auto& [id, object] : objects) table[id] = mews::ReadCustomer(object);
  return table;
}
// Rooms are keyed by the pair's id too, which is the value a reservation's AssignedResourceId is
// looked up by.
ResourcesByID resourcesOf(const Objects& objects) {
  ResourcesByID table;
  for (const auto& [id, object] : objects) table[id] = mews::ReadResource(object);
  return table;
}

TEST(ExtractGuestInfoTest, CustomerAndReservationShapes) {
  testsupport::FixedClock clock("2025-03-14T09:26:53Z");
  // Each customer has one awkward shape: c1 a padded first name and no last name, c2 a null Sex
  // beside a Gender, c3 an empty Sex beside a Gender, c4 numbers where text belongs.
  const CustomersByID customers = customersOf({
      {"c1", {{"Id", "c1"}, {"FirstName", "  Anna "}, {"LanguageCode", "de-DE"}, {"Sex", "Female"}}},
      {"c2", {{"Id", "c2"}, {"FirstName", "Bo"}, {"LastName", "Li"}, {"Sex", nullptr}, {"Gender", "Male"}}},
      {"c3", {{"Id", "c3"}, {"LastName", "Ng"}, {"Sex", ""}, {"Gender", "Male"}, {"LanguageCode", ""}}},
      {"c4", {{"Id", "c4"}, {"FirstName", 7}, {"Sex", 1}, {"Gender", 2}, {"LanguageCode", nullptr}}},
  });
  // r2 is known but has an empty name, and r9, used below, is not in the table. Both end up with
  // the id as the room number.
  const ResourcesByID resources = resourcesOf({
      {"r1", {{"Id", "r1"}, {"Name", "101"}}},
      {"r2", {{"Id", "r2"}, {"Name", ""}}},
  });
  struct Case {
    const char* name;
    Json reservation;
    std::string guest, language, checkout, room;
    // Optional because two outcomes must stay apart: an empty Sex is kept as "", while a missing
    // or non-text one gives no value.
    std::optional<std::string> sex;
  };
  // The checkout date is the date as written, with no conversion to UTC: 2024-05-03T23:30:00-05:00
  // is already 4 May in UTC, yet 2024-05-03 is expected. Text that is not a time, such as
  // "tomorrow", comes through unchanged.
  const Case kCases[] = {
      {"trimmed first name, own language",
       {{"AccountId", "c1"}, {"AssignedResourceId", "r1"}, {"EndUtc", "2024-05-03T10:00:00Z"}},
       "Anna",
       "de-DE",
       "2024-05-03",
       "101",
       "Female"},
      {"null sex falls back to gender; customer id from older payloads",
       {{"AccountId", ""}, {"CustomerId", "c2"}, {"EndUtc", "2024-05-03T23:30:00-05:00"}},
       "Bo Li",
       "en-US",
       "2024-05-03",
       "",
       "Male"},
      {"empty sex is kept, gender not consulted; fractional seconds",
       {{"AccountId", "c3"}, {"EndUtc", "2024-05-03T10:00:00.123+02:00"}, {"AssignedResourceId", "r2"}},
       "Ng",
       "en-US",
       "2024-05-03",
       "r2",
       ""},
      {"non-text fields count as absent",
       {{"AccountId", "c4"}, {"EndUtc", "tomorrow"}},
       "Unknown Guest",
       "en-US",
       "tomorrow",
       "",
       std::nullopt},
      {"customer not found, room not found",
       {{"AccountId", "nobody"}, {"AssignedResourceId", "r9"}},
       "Unknown Guest",
       "en-US",
       "",
       "r9",
       std::nullopt},
      {"only the current time field names",
       {{"AccountId", "c1"}, {"ScheduledEndUtc", "2025-03-16T10:00:00Z"}},
       "Anna",
       "de-DE",
       "2025-03-16",
       "",
       "Female"},
      {"current name wins when both are given",
       {{"AccountId", "c1"}, {"EndUtc", "2025-03-17T10:00:00Z"}, {"ScheduledEndUtc", "2025-03-16T10:00:00Z"}},
       "Anna",
       "de-DE",
       "2025-03-16",
       "",
       "Female"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The rows are const, so the Id and State common to them are added to a copy.
    Json reservation = c.reservation;
    reservation["Id"] = "res-1";
    reservation["State"] = "Started";
    guestInfo g = extractGuestInfo(mews::ReadReservation(reservation), customers, resources);
    EXPECT_EQ(g.GuestName, c.guest);
    EXPECT_EQ(g.Language, c.language);
    EXPECT_EQ(g.CheckoutDate, c.checkout);
    EXPECT_EQ(g.RoomNumber, c.room);
    EXPECT_EQ(g.Sex, c.sex);
    EXPECT_EQ(g.ReservationID, "res-1");
    EXPECT_EQ(g.State, "Started");
    // No row carries a start time; this value can only be the pinned clock.
    EXPECT_EQ(g.CheckedInAt, "2025-03-14T09:26:53Z");
    // None of the customers has a BirthDate. Changes also stays unset after extraction; the
    // forward test fills it in by hand.
    EXPECT_FALSE(g.Birthday);
    EXPECT_FALSE(g.Changes);
  }
}

// A checked-in stay is read only whole: a room or guest missing from Mews's
// answers must not become a room named by its id or an "Unknown Guest".
TEST(ReadGuestTest, CheckedInStaysAreReadOnlyWhole) {
  Guests customers;
  customers.customers =
      customersOf({{"c1", {{"Id", "c1"}, {"FirstName", "Anna"}, {"BirthDate", "1980-02-29T00:00:00Z"}}}});
  // Maps a reservation id to the customer who stands for a company's stay: reservation "co" is
  // represented by c1.
  customers.companionOf = {{"co", "c1"}};
  const ResourcesByID rooms = resourcesOf({{"r1", {{"Id", "r1"}, {"Name", "101"}}}});
  struct Case {
    const char* name;
    Json reservation;
    bool read;
  };
  // Rows 0, 6 and 7 are used again by index after the loop, so a new row belongs at the end. The
  // checked-out row shows that the wholeness rule is limited to stays still in the house: its
  // guest c2 is unknown and it is read all the same.
  const Case kCases[] = {
      {"whole", {{"Id", "a"}, {"State", "Started"}, {"AccountId", "c1"}, {"AssignedResourceId", "r1"}}, true},
      {"room missing", {{"Id", "a"}, {"State", "Started"}, {"AccountId", "c1"}, {"AssignedResourceId", "r2"}}, false},
      {"guest missing", {{"Id", "a"}, {"State", "Started"}, {"AccountId", "c2"}, {"AssignedResourceId", "r1"}}, false},
      {"no room assigned", {{"Id", "a"}, {"State", "Started"}, {"AccountId", "c1"}}, true},
      {"checked out, nothing known", {{"Id", "a"}, {"State", "Processed"}, {"AccountId", "c2"}}, true},
      {"no id", {{"State", "Processed"}}, false},
      {"company stay: its companion",
       {{"Id", "co"},
        {"State", "Started"},
        {"AccountId", "firm"},
        {"AccountType", "Company"},
        {"AssignedResourceId", "r1"}},
       true},
      {"company stay: nobody named",
       {{"Id", "c0"},
        {"State", "Started"},
        {"AccountId", "firm"},
        {"AccountType", "Company"},
        {"AssignedResourceId", "r1"}},
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadGuest(mews::ReadReservation(c.reservation), customers, rooms).has_value(), c.read);
  }
  auto whole = ReadGuest(mews::ReadReservation(kCases[0].reservation), customers, rooms);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->RoomNumber, "101");
  // Only the date part of BirthDate is kept.
  EXPECT_EQ(whole->Birthday, "1980-02-29");
  // The account "firm" is not in the customer table, so the name Anna can only have come through
  // companionOf. Reservation c0 has no entry there and gets the placeholder name.
  EXPECT_EQ(ReadGuest(mews::ReadReservation(kCases[6].reservation), customers, rooms)->GuestName, "Anna");
  EXPECT_EQ(ReadGuest(mews::ReadReservation(kCases[7].reservation), customers, rooms)->GuestName, "Unknown Guest");
  // The map still holds "co", but with this flag off the stay that was read a moment ago is
  // refused.
  customers.companionsRead = false;
  EXPECT_FALSE(ReadGuest(mews::ReadReservation(kCases[6].reservation), customers, rooms))
      << "companions unread: the stay waits";
}

TEST(ForwardTest, PayloadsHeadersAndOnly200Counts) {
  testsupport::FixedClock clock("2025-03-14T23:59:59Z");
  testsupport::JsonPeer admin;
  config::Config cfg;
  cfg.MewsconnCheckinAdminURL = admin.URL();
  cfg.MewsconnCheckinAdminAPIKey = "admin-key";
  common::HttpClient client(ForwardClientOptions());

  // The customer has no LanguageCode, Sex or BirthDate, which leads to the en-US default and the
  // two nulls in the payload below.
  guestInfo guest = extractGuestInfo(
      mews::ReadReservation(
          {{"Id", "res-1"}, {"AccountId", "c1"}, {"AssignedResourceId", "r1"}, {"EndUtc", "2025-03-16T10:00:00Z"}}),
      customersOf({{"c1", {{"FirstName", "Anna"}, {"LastName", "Berg"}}}}), resourcesOf({{"r1", {{"Name", "101"}}}}));
  guestInfo changed = guest;
  changed.Changes = Json{{"language", {{"from", "en-US"}, {"to", "de-DE"}}}};
  // Unset values are sent as explicit nulls, not left out. The whole body is compared, so a field
  // added to the payload must be added here too.
  const Json checkin{{"reservation_id", "res-1"}, {"guest_name", "Anna Berg"},
                     {"mews_room", "101"},        {"checkout_date", "2025-03-16"},
                     {"language", "en-US"},       {"sex", nullptr},
                     {"birthday", nullptr},       {"checkin_date", "2025-03-14"},
                     {"first_name", "Anna"},      {"last_name", "Berg"}};
  Json withChanges = checkin;
  withChanges["changes"] = *changed.Changes;

  struct Case {
    const char* name;
    bool checkout;
    const guestInfo* guest;
    int status;
    std::string path;
    Json payload;
    bool delivered;
    // Searched for as a substring, so a row may give just the start of a message.
    std::string logged;
  };
  const Case kCases[] = {
      {"check-in", false, &guest, 200, "/webhook/checkin", checkin, true,
       "[mewsconn] Check-in forwarded successfully for room 101"},
      {"change", false, &changed, 200, "/webhook/checkin", withChanges, true, "Check-in forwarded successfully"},
      {"201 is not delivered", false, &guest, 201, "/webhook/checkin", checkin, false,
       "[mewsconn] Check-in forward failed: 201 - {\"status\":\"created\"}"},
      // Not the check-in admin's answer (a proxy's page): nothing was relayed.
      {"200 without JSON is not delivered", false, &guest, 200, "/webhook/checkin", checkin, false,
       "[mewsconn] Check-in forward failed: 200 - \"portal\""},
      {"check-out",
       true,
       &guest,
       200,
       "/webhook/checkout",
       {{"mews_room", "101"}, {"reservation_id", "res-1"}},
       true,
       "[mewsconn] Check-out forwarded successfully for room 101"},
      {"refused check-out",
       true,
       &guest,
       404,
       "/webhook/checkout",
       {{"mews_room", "101"}, {"reservation_id", "res-1"}},
       false,
       "[mewsconn] Check-out forward failed: 404 - "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Without this the count of one below would include earlier rows. That count also shows that a
    // refused forward is not repeated within the call.
    admin.Clear();
    // The refused check-out gets "portal" as well, but its expected text stops before the body.
    // "portal" goes out as a bare JSON string, so being parseable is not enough for a 200 to
    // count.
    const Json answer = c.status == 201 ? Json{{"status", "created"}}
                        : c.delivered   ? Json{{"status", "ok"}}
                                        : Json("portal");
    admin.Script(c.path, "", {c.status, answer});
    testing::internal::CaptureStderr();
    const bool delivered = (c.checkout ? triggerGuestCheckout(cfg, client, *c.guest)
                                       : triggerGuestServices(cfg, client, *c.guest)) == ForwardOutcome::Delivered;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    auto got = admin.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, c.path);
    EXPECT_EQ(got[0].Header("X-API-Key").value_or(""), "admin-key");
    EXPECT_EQ(got[0].Header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(got[0].json, c.payload);
  }

  // The URL is read from cfg on each call, so the same client now meets a refused connection.
  cfg.MewsconnCheckinAdminURL = "http://127.0.0.1:1";  // nothing listens there
  testing::internal::CaptureStderr();
  EXPECT_EQ(triggerGuestServices(cfg, client, guest), ForwardOutcome::Failed);
  // The match stops before the transport's own error text, which this test does not fix.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[mewsconn] Failed to forward check-in to CMND admin: "),
            std::string::npos);
}

}  // namespace
}  // namespace velmaro::mewsconn
