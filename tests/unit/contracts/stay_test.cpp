/*
 * Checks the JSON forms of a guest's stay, of the check-in and check-out parameters sent to the
 * gateway, and of the gateway's reply. Each type is compared with literal JSON, and all but the
 * reply are also read back into an equal value. The recurring rule is the difference between unset
 * and empty: some optional values are left out or sent as null when unset, yet kept when they are
 * empty text. Readers take text only, so a value of another type falls back to the field's
 * default.
 */
#include "contracts/stay.h"

#include <string>

#include <gtest/gtest.h>

namespace velmaro::contracts {
namespace {

TEST(Stay, WrittenAndReadBackUnchanged) {
  // The second stay sets fields to empty where the default is something else: "Guest" for the
  // name, "en-US" for the language, null for the sex. If the reader treated empty text as missing,
  // those defaults would come back and the comparison would fail. The third does the same for a
  // last name that is known to be empty.
  const Stay kStays[] = {
      Stay{.MewsRoom = "101",
           .GuestName = "Ann <Lee>",
           .ReservationID = "r-1",
           .CheckinDate = "2025-03-14",
           .CheckoutDate = "2025-03-16",
           .Language = "de-DE",
           .Sex = "Female",
           .Birthday = "1990-01-02",
           .Changes = Json{{"guest_name", {{"from", "Ann"}, {"to", "Ann <Lee>"}}}}},
      Stay{.MewsRoom = "", .GuestName = "", .Language = "", .Sex = "", .Changes = Json::object()},
      Stay{.GuestName = "Ann", .FirstName = "Ann", .LastName = ""},
      Stay{},
  };
  for (const auto& stay : kStays) {
    SCOPED_TRACE(common::WriteJSON(Json(stay)));
    EXPECT_EQ(common::ParseJSON(common::WriteJSON(Json(stay)))->get<Stay>(), stay);
  }
  EXPECT_EQ(Json(Stay{}), Json::parse(R"({"mews_room":"","guest_name":"Guest","reservation_id":"","checkin_date":"",
      "checkout_date":"","language":"en-US","sex":null,"birthday":null})"))
      << "unknown sex and birthday travel as null; no changes, no key";

  const StayCheckout checkout{.MewsRoom = "101", .ReservationID = "r-1"};
  EXPECT_EQ(Json(checkout), Json::parse(R"({"mews_room":"101","reservation_id":"r-1"})"));
  EXPECT_EQ(Json(checkout).get<StayCheckout>(), checkout);
}

// What the receiver makes of payloads it did not build: a key of another
// JSON type counts as missing and keeps its default; other keys are ignored.
TEST(Stay, ReadsByJSONTypeWithTheReceiversDefaults) {
  struct Case {
    const char* name;
    const char* payload;
    Stay want;
  };
  // Defaults apply to missing keys and wrong types, never to empty text. For "changes" only an
  // object counts: "x" leaves it unset, while {} sets it to an empty object, which is not equal to
  // unset.
  const Case kCases[] = {
      {"empty object", "{}", Stay{}},
      {"not an object", "[1,2]", Stay{}},
      {"wrong types keep defaults",
       R"({"mews_room":5,"guest_name":null,"language":["de"],"sex":null,"birthday":7,"changes":"x"})", Stay{}},
      {"empty texts are taken", R"({"guest_name":"","language":"","sex":""})",
       Stay{.GuestName = "", .Language = "", .Sex = ""}},
      {"the name's parts, an empty one included", R"({"guest_name":"Ann","first_name":"Ann","last_name":""})",
       Stay{.GuestName = "Ann", .FirstName = "Ann", .LastName = ""}},
      {"parts of another type are unknown", R"({"first_name":5,"last_name":null})", Stay{}},
      {"an empty changes object is a change", R"({"mews_room":"7","changes":{},"extra":1})",
       Stay{.MewsRoom = "7", .Changes = Json::object()}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Json::parse(c.payload).get<Stay>(), c.want);
  }
}

TEST(GatewayCheckIn, ActionParametersRoundTripAndResStatusOnlyWhenSet) {
  // Two fields are empty here and are treated differently: the check-out date is still written as
  // "", while the empty status gets no key.
  const GatewayCheckIn checkIn{.Room = "1101",
                               .Guest = "Ann",
                               .CheckinDate = "2025-03-14",
                               .CheckoutDate = "",
                               .ReservationID = "r-1",
                               .Language = "en",
                               .Sex = "F",
                               .ResStatus = ""};
  const Json sent = checkIn;
  EXPECT_EQ(sent, Json::parse(R"({"room":"1101","guest":"Ann","checkin_date":"2025-03-14","checkout_date":"",
      "reservation_id":"r-1","language":"en","sex":"F"})"));
  EXPECT_EQ(sent.get<GatewayCheckIn>(), checkIn);

  GatewayCheckIn moved = checkIn;
  // A status that was dropped on writing would read back as empty and differ from this value, so
  // the round trip also proves that the key is sent.
  moved.ResStatus = "Checked Out";
  EXPECT_EQ(Json(moved).get<GatewayCheckIn>(), moved);
  EXPECT_EQ(Json::parse(R"({"room":1101,"guest":null})").get<GatewayCheckIn>(), GatewayCheckIn{})
      << "anything but text reads as empty";
}

// The name's parts and the birthday travel to the gateway only when known.
TEST(GatewayCheckIn, NamePartsAndBirthdaySentOnlyWhenKnown) {
  const GatewayCheckIn plain{.Room = "1101", .Guest = "Ann Lee"};
  struct Case {
    const char* name;
    GatewayCheckIn checkIn;
    // Only the additions are listed, so a new key that every check-in carries needs no change in
    // these cases.
    Json extraKeys;  // what the parameters hold beyond plain's
  };
  GatewayCheckIn known = plain;
  known.FirstName = "Ann";
  known.LastName = "Lee";
  known.Birthday = "1990-01-02";
  // An empty last name is known to be empty, which differs from unknown, so its key must be sent.
  GatewayCheckIn emptyPart = plain;
  emptyPart.LastName = "";
  const Case kCases[] = {
      {"unknown: no keys", plain, Json::object()},
      {"known", known, Json{{"first_name", "Ann"}, {"last_name", "Lee"}, {"birthday", "1990-01-02"}}},
      {"an empty part is still sent", emptyPart, Json{{"last_name", ""}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The expected object is the plain check-in's JSON with the extra keys merged in. For the
    // empty part that adds "last_name":"" and nothing else, so a stray "first_name" or "birthday"
    // would fail the comparison.
    Json want = plain;
    want.update(c.extraKeys);
    EXPECT_EQ(Json(c.checkIn), want);
    EXPECT_EQ(Json(c.checkIn).get<GatewayCheckIn>(), c.checkIn);
  }
  // A number, an array and a null each leave their field unset, not empty. The result equals the
  // plain check-in, which would not hold if they were read as "".
  EXPECT_EQ(Json::parse(R"({"room":"1101","guest":"Ann Lee","first_name":1,"last_name":["Lee"],"birthday":null})")
                .get<GatewayCheckIn>(),
            plain)
      << "anything but text is unknown";
}

TEST(GatewayCheckOut, ReservationIDSentOnlyWhenSet) {
  // Here an empty reservation ID means none: it gets no key, and a missing or numeric one reads
  // back as empty.
  const GatewayCheckOut named{.Room = "1101", .ReservationID = "r-1"};
  EXPECT_EQ(Json(named), Json::parse(R"({"room":"1101","reservation_id":"r-1"})"));
  EXPECT_EQ(Json(named).get<GatewayCheckOut>(), named);
  EXPECT_EQ(Json(GatewayCheckOut{.Room = "1101"}), Json::parse(R"({"room":"1101"})"))
      << "a check-out without a reservation clears the room as it always did";
  EXPECT_EQ(Json::parse(R"({"room":"1101","reservation_id":7})").get<GatewayCheckOut>(),
            GatewayCheckOut{.Room = "1101"})
      << "anything but text reads as empty";
}

TEST(GatewayReply, WrittenAsTheResultObjectAndLeftAloneOnlyOnSuccess) {
  // The error is written as null when there is none, but a null response gets no key at all, as
  // the unreachable case below shows.
  const GatewayReply answered{
      .Success = true, .HTTPCode = 200, .Error = nullptr, .Response = Json{{"success", true}, {"left_alone", true}}};
  EXPECT_EQ(Json(answered), Json::parse(R"({"success":true,"http_code":200,"error":null,
      "response":{"success":true,"left_alone":true}})"));
  EXPECT_TRUE(answered.LeftAlone());

  // Without an answer there is no status code either, and it is sent as null instead of 0.
  const GatewayReply unreachable{
      .Success = false, .HTTPCode = nullptr, .Error = "Request timeout", .Response = nullptr};
  EXPECT_EQ(Json(unreachable), Json::parse(R"({"success":false,"http_code":null,"error":"Request timeout"})"))
      << "no reply, no \"response\"";
  EXPECT_FALSE(unreachable.LeftAlone());

  // The response still says "left_alone":true, so only the success flag has changed and it alone
  // must turn the answer to false.
  GatewayReply refused = answered;
  refused.Success = false;
  EXPECT_FALSE(refused.LeftAlone()) << "a refused check-out left nothing alone";
  // The response is a JSON string that merely spells the key's name. It has to be checked for
  // being an object before the key is looked up.
  const GatewayReply text{.Success = true, .HTTPCode = 200, .Error = nullptr, .Response = "left_alone"};
  EXPECT_FALSE(text.LeftAlone()) << "only the object's key counts";
}

}  // namespace
}  // namespace velmaro::contracts
