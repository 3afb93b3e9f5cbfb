#include "mewsconn/guest.h"

#include <string>

#include "support/fixed_clock.h"
#include "support/json_peer.h"

#include <gtest/gtest.h>

namespace velmaro::mewsconn {
namespace {

using common::Json;

TEST(ExtractGuestInfoTest, CustomerAndReservationShapes) {
  testsupport::FixedClock clock("2025-03-14T09:26:53Z");
  const ObjectsByID customers = {
      {"c1", {{"Id", "c1"}, {"FirstName", "  Anna "}, {"LanguageCode", "de-DE"}, {"Sex", "Female"}}},
      {"c2", {{"Id", "c2"}, {"FirstName", "Bo"}, {"LastName", "Li"}, {"Sex", nullptr}, {"Gender", "Male"}}},
      {"c3", {{"Id", "c3"}, {"LastName", "Ng"}, {"Sex", ""}, {"Gender", "Male"}, {"LanguageCode", ""}}},
      {"c4", {{"Id", "c4"}, {"FirstName", 7}, {"Sex", 1}, {"Gender", 2}, {"LanguageCode", nullptr}}},
  };
  const ObjectsByID resources = {
      {"r1", {{"Id", "r1"}, {"Name", "101"}}},
      {"r2", {{"Id", "r2"}, {"Name", ""}}},
  };
  struct Case {
    const char* name;
    Json reservation;
    std::string guest, language, checkout, room;
    std::optional<std::string> sex;
  };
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
      {"deprecated name wins when both are given",
       {{"AccountId", "c1"}, {"EndUtc", "2025-03-17T10:00:00Z"}, {"ScheduledEndUtc", "2025-03-16T10:00:00Z"}},
       "Anna",
       "de-DE",
       "2025-03-17",
       "",
       "Female"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json reservation = c.reservation;
    reservation["Id"] = "res-1";
    reservation["State"] = "Started";
    guestInfo g = extractGuestInfo(reservation, customers, resources);
    EXPECT_EQ(g.GuestName, c.guest);
    EXPECT_EQ(g.Language, c.language);
    EXPECT_EQ(g.CheckoutDate, c.checkout);
    EXPECT_EQ(g.RoomNumber, c.room);
    EXPECT_EQ(g.Sex, c.sex);
    EXPECT_EQ(g.ReservationID, "res-1");
    EXPECT_EQ(g.State, "Started");
    EXPECT_EQ(g.CheckedInAt, "2025-03-14T09:26:53Z");
    EXPECT_FALSE(g.Birthday);
    EXPECT_FALSE(g.Changes);
  }
}

TEST(TrackedPropsOfTest, WhatReconciliationCompares) {
  const Json customer{{"FirstName", "Anna"},
                      {"LastName", "Berg"},
                      {"Sex", "Female"},
                      {"BirthDate", "1980-02-29T00:00:00Z"},
                      {"LanguageCode", "sv-SE"}};
  struct Case {
    const char* name;
    Json reservation;
    const Json* customer;
    TrackedProps want;
  };
  const Case kCases[] = {
      {"known customer",
       {{"EndUtc", "2025-03-16T10:00:00Z"}},
       &customer,
       {"Anna Berg", "101", "2025-03-16", "sv-SE", "Female", "1980-02-29"}},
      {"unknown customer, short end",
       {{"EndUtc", "2025-03"}},
       nullptr,
       {"Unknown", "101", "N/A", "en-US", std::nullopt, std::nullopt}},
      {"scheduled end only",
       {{"ScheduledEndUtc", "2025-03-18T10:00:00Z"}},
       nullptr,
       {"Unknown", "101", "2025-03-18", "en-US", std::nullopt, std::nullopt}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrackedPropsOf(c.reservation, c.customer, "101"), c.want);
  }
}

TEST(ForwardTest, PayloadsHeadersAndOnly200Counts) {
  testsupport::FixedClock clock("2025-03-14T23:59:59Z");
  testsupport::JsonPeer admin;
  config::Config cfg;
  cfg.MewsconnCheckinAdminURL = admin.URL();
  cfg.MewsconnCheckinAdminAPIKey = "admin-key";
  common::HttpClient client(ForwardClientOptions());

  guestInfo guest = extractGuestInfo(
      {{"Id", "res-1"}, {"AccountId", "c1"}, {"AssignedResourceId", "r1"}, {"EndUtc", "2025-03-16T10:00:00Z"}},
      {{"c1", {{"FirstName", "Anna"}, {"LastName", "Berg"}}}}, {{"r1", {{"Name", "101"}}}});
  guestInfo changed = guest;
  changed.Changes = Json{{"language", {{"from", "en-US"}, {"to", "de-DE"}}}};
  const Json checkin{{"reservation_id", "res-1"},     {"guest_name", "Anna Berg"},   {"mews_room", "101"},
                     {"checkout_date", "2025-03-16"}, {"language", "en-US"},         {"sex", nullptr},
                     {"birthday", nullptr},           {"checkin_date", "2025-03-14"}};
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
    std::string logged;
  };
  const Case kCases[] = {
      {"check-in", false, &guest, 200, "/webhook/checkin", checkin, true,
       "[mewsconn] Check-in forwarded successfully for room 101"},
      {"change", false, &changed, 200, "/webhook/checkin", withChanges, true, "Check-in forwarded successfully"},
      {"201 is not delivered", false, &guest, 201, "/webhook/checkin", checkin, false,
       "[mewsconn] Check-in forward failed: 201 - {\"status\":\"created\"}"},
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
    admin.Clear();
    admin.Script(c.path, "", {c.status, c.status == 201 ? Json{{"status", "created"}} : Json{{"status", "ok"}}});
    testing::internal::CaptureStderr();
    bool delivered =
        c.checkout ? triggerGuestCheckout(cfg, client, *c.guest) : triggerGuestServices(cfg, client, *c.guest);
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

  cfg.MewsconnCheckinAdminURL = "http://127.0.0.1:1";  // nothing listens there
  testing::internal::CaptureStderr();
  EXPECT_FALSE(triggerGuestServices(cfg, client, guest));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[mewsconn] Failed to forward check-in to CMND admin: "),
            std::string::npos);
}

}  // namespace
}  // namespace velmaro::mewsconn
