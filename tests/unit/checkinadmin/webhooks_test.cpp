/*
 * Posts check-in and check-out webhooks to the router and follows each one to its three results:
 * the calls a fake gateway receives, the HTTP reply, and the event in the activity log, found
 * through the reply's event_id. Tables vary the payload, the settings and the gateway's scripted
 * answer. Mappings stay in place across the rows of a test, while gateway_.Clear() starts the
 * loops that inspect gateway calls, so calls and scripts don't carry over. Malformed requests are
 * the exception to the three results: they get an error and leave no event.
 */
#include <optional>
#include <string>
#include <vector>

#include "checkinadmin/webhooks.h"
#include "fixture.h"

namespace velmaro::checkinadmin::testing {
namespace {

using Strings = std::vector<std::string>;

// A missing field and one of the wrong type get the same default: guest_name 7 becomes "Guest" and
// language ["de"] becomes "en-US". An empty text is a value of its own and goes to the gateway as
// "".
TEST_F(HandlersTest, CheckinFieldsReachTheGatewayWithTheirDefaults) {
  struct Case {
    const char* name;
    std::string payload;
    std::string guest, language, sex, reservation;
  };
  const Case kCases[] = {
      {"defaults", R"({"mews_room":"101"})", "Guest", "en-US", "", ""},
      {"empty texts taken as they come", R"({"mews_room":"101","guest_name":"","language":""})", "", "", "", ""},
      {"other types count as missing",
       R"({"mews_room":"101","guest_name":7,"language":["de"],"sex":null,"reservation_id":false})", "Guest", "en-US",
       "", ""},
      {"values passed through",
       R"({"mews_room":"101","guest_name":"Ann Lee","language":"de-DE","sex":"F","reservation_id":"R1",
           "checkin_date":"2025-03-14","checkout_date":"not a date"})",
       "Ann Lee", "de-DE", "F", "R1"},
  };
  Map("101", "1101");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    gateway_.Clear();
    auto reply = Call("POST", "/webhook/checkin", c.payload);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Every check-in clears the room first, occupied or not, and whoever is
    // in it: that check-out names no reservation.
    ASSERT_EQ(gateway_.Actions(), (Strings{"checkout 1101", "checkin 1101"}));
    // Received() keeps the order of the calls: index 0 is the clearing check-out, index 1 the
    // check-in.
    EXPECT_FALSE(gateway_.Received()[0].contains("reservation_id"));
    const Json sent = gateway_.Received()[1];
    EXPECT_EQ(sent["guest"], c.guest);
    EXPECT_EQ(sent["language"], c.language);
    EXPECT_EQ(sent["sex"], c.sex);
    EXPECT_EQ(sent["reservation_id"], c.reservation);
    // The payload is parsed again so that the expected dates come from the row itself. Dates are
    // relayed unchecked: "not a date" must reach the gateway as it stands.
    const Json payload = common::ParseJSON(c.payload).value();
    EXPECT_EQ(sent["checkin_date"], common::GetString(payload, "checkin_date"));
    EXPECT_EQ(sent["checkout_date"], common::GetString(payload, "checkout_date"));

    // The id is new for each event, so it is copied from the reply; the rest is compared as a
    // whole object, which also catches an extra key.
    EXPECT_EQ(Body(reply), (Json{{"status", "success"},
                                 {"mews_room", "101"},
                                 {"cmnd_room", "1101"},
                                 {"event_id", Body(reply)["event_id"]}}));
    const Event e = EventOf(reply);
    EXPECT_EQ(e.Type, "checkin");
    EXPECT_EQ(e.CMNDRoom, "1101");
    EXPECT_EQ(e.GuestName, c.guest);
    EXPECT_EQ(e.Status, "success");
    // Without a change list the key is still stored, as null, so the extra data has the same five
    // keys for each check-in.
    EXPECT_EQ(e.ExtraData, (Json{{"checkin_date", sent["checkin_date"]},
                                 {"checkout_date", sent["checkout_date"]},
                                 {"language", c.language},
                                 {"sex", sent["sex"]},
                                 {"changes", nullptr}}));
  }
}

// An object under "changes", even an empty one, turns the event into "modified"; a list does not.
// The summary joins the object-valued changes in key order, so "birthday" precedes "sex" although
// the payload has them the other way round. A side that is null or absent prints as nil, and
// 2500000 prints as 2.5e+06.
TEST_F(HandlersTest, ChangesMakeAModifiedEventWithASummary) {
  struct Case {
    const char* name;
    std::string changes;
    bool gatewayFails;
    const char* type;
    // On success this holds the summary, so a text in the event's Error does not by itself mean
    // failure; Status tells that.
    Json eventError;
  };
  const Json gatewayError = "CMND said no";
  const Case kCases[] = {
      {"empty changes: no summary", "{}", false, "modified", nullptr},
      {"name change", R"({"guest_name":{"from":"Ann","to":"Bob"}})", false, "modified", "guest_name: Ann -> Bob"},
      {"null and missing render as <nil>", R"({"sex":{"from":null,"to":"F"},"birthday":{"to":"x"}})", false, "modified",
       "birthday: <nil> -> x, sex: <nil> -> F"},
      {"numbers in shortest form", R"({"room_number":{"from":101,"to":2500000}})", false, "modified",
       "room_number: 101 -> 2.5e+06"},
      {"non-object change skipped", R"({"language":"de","sex":{"from":"M","to":"F"}})", false, "modified",
       "sex: M -> F"},
      {"only non-object changes: no summary", R"({"language":"de"})", false, "modified", nullptr},
      {"failure keeps the gateway's error", R"({"guest_name":{"from":"Ann","to":"Bob"}})", true, "modified",
       gatewayError},
      {"changes not an object are ignored", R"(["guest_name"])", false, "checkin", nullptr},
  };
  Map("101", "1101");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    gateway_.Clear();
    // Only the check-in is refused; the clearing check-out before it gets the default answer. The
    // gateway's HTTP status is 200, so the failure has to be read from "success".
    if (c.gatewayFails) gateway_.Script("checkin", {200, Json{{"success", false}, {"error", gatewayError}}});
    // The changes are spliced in as raw JSON text, which lets a row pass a list as well as an
    // object.
    auto reply =
        Call("POST", "/webhook/checkin", R"({"mews_room":"101","guest_name":"Bob","changes":)" + c.changes + "}");
    EXPECT_EQ(reply.status, c.gatewayFails ? 502 : 200) << reply.body;
    const Event e = EventOf(reply);
    EXPECT_EQ(e.Type, c.type);
    EXPECT_EQ(e.Error, c.eventError);
    const Json changes = common::ParseJSON(c.changes).value();
    // A value that is not an object is stored as null, not as sent.
    EXPECT_EQ(e.ExtraData["changes"], changes.is_object() ? changes : Json());
    // The sender sees the gateway's error, never the summary.
    if (c.gatewayFails) {
      EXPECT_EQ(Body(reply)["error"], gatewayError);
    }
  }
}

// FailOnMissingMapping wins over AutoCreateMapping: with both true, the check-in gets 404 and the
// gateway hears nothing. With it off, room 205 is relayed under its own name, and only a check-in
// with auto-creation on stores a mapping, 205 to 205.
TEST_F(HandlersTest, MissingMappingFollowsTheSettings) {
  struct Case {
    const char* name;
    bool failOnMissing, autoCreate;
    const char* path;
    int status;
    Strings actions;
    // With nullopt, no mapping may exist after the request.
    std::optional<std::string> mappingAfter;
  };
  const Case kCases[] = {
      {"check-in refused", true, true, "/webhook/checkin", 404, {}, std::nullopt},
      {"check-out refused", true, false, "/webhook/checkout", 404, {}, std::nullopt},
      {"check-in auto-created", false, true, "/webhook/checkin", 200, {"checkout 205", "checkin 205"}, "205"},
      {"check-out never creates", false, true, "/webhook/checkout", 200, {"checkout 205"}, std::nullopt},
      {"check-in relayed under its own name",
       false,
       false,
       "/webhook/checkin",
       200,
       {"checkout 205", "checkin 205"},
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    gateway_.Clear();
    (void)services_->mappings->DeleteMapping("205");
    // The settings are changed in place with no Rebuild() after them, so the handlers have to read
    // them at each request.
    services_->cfg.CheckinAdmin.FailOnMissingMapping = c.failOnMissing;
    services_->cfg.CheckinAdmin.AutoCreateMapping = c.autoCreate;
    auto reply = Call("POST", c.path, R"({"mews_room":"205","guest_name":"Ann","sex":"F","reservation_id":"R9"})");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(gateway_.Actions(), c.actions);
    auto entry = services_->mappings->GetMappingDetails("205");
    EXPECT_EQ(entry.has_value(), c.mappingAfter.has_value());
    if (entry && c.mappingAfter) {
      EXPECT_EQ(entry->CMNDRoom, *c.mappingAfter);
      EXPECT_EQ(entry->Description, "Auto-created");
    }

    // A refused request is logged too: the 404 reply carries the id of its event.
    const Event e = EventOf(reply);
    const bool checkin = std::string(c.path) == "/webhook/checkin";
    // The same payload goes to both paths, but a check-out event leaves out the guest it names.
    EXPECT_EQ(e.GuestName, checkin ? "Ann" : "");
    EXPECT_EQ(e.ReservationID, "R9");
    if (c.status == 404) {
      const std::string text = "No mapping found for Mews room 205";
      EXPECT_EQ(Body(reply), (Json{{"error", text}, {"event_id", e.ID}}));
      // Null says that no room was found; an empty text or the Mews name would look like a real
      // target.
      EXPECT_TRUE(e.CMNDRoom.is_null());
      EXPECT_EQ(e.Status, "failed");
      EXPECT_EQ(e.Error, text);
      // The check-in keeps its stay whole, "sex" included, so a retry rebuilds it.
      const Json refusedExtra{
          {"checkin_date", ""}, {"checkout_date", ""}, {"language", "en-US"}, {"sex", "F"}, {"changes", nullptr}};
      // A refused check-out has no extra data at all, since its reservation already sits in a
      // field of its own.
      EXPECT_EQ(e.ExtraData, checkin ? refusedExtra : Json());
    } else {
      EXPECT_EQ(e.CMNDRoom, "205");
      EXPECT_EQ(e.Status, "success");
      if (checkin) {
        EXPECT_EQ(e.ExtraData.value("sex", ""), "F");
      }
    }
  }
}

// Each kind of gateway failure becomes a 502. The row with HTTP 500 claims success in its body and
// must still fail, so both the status and the flag count. The error is passed on as JSON, not
// turned into text: the object with code 7 arrives in the reply and in the event unchanged.
TEST_F(HandlersTest, GatewayFailureAnswers502WithItsError) {
  Map("101", "1101");
  struct Case {
    const char* name;
    const char* path;
    FakeGateway::Reply reply;
    const char* action;
  };
  const Case kCases[] = {
      {"check-in refused by CMND",
       "/webhook/checkin",
       {200, Json{{"success", false}, {"error", "Room unknown"}}},
       "checkin"},
      {"check-in gateway error page", "/webhook/checkin", {500, Json{{"success", true}}}, "checkin"},
      {"check-out refused", "/webhook/checkout", {200, Json{{"success", false}, {"error", {{"code", 7}}}}}, "checkout"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    gateway_.Clear();
    // For the check-in rows the clearing check-out stays unscripted and succeeds, so the failure
    // belongs to the check-in.
    gateway_.Script(c.action, c.reply);
    auto reply = Call("POST", c.path, R"({"mews_room":"101"})");
    EXPECT_EQ(reply.status, 502);
    // The row with HTTP 500 has no error in its body, so null is expected there.
    const Json errorValue = c.reply.body.value("error", Json());
    const Json body = Body(reply);
    EXPECT_EQ(body, (Json{{"status", "failed"},
                          {"mews_room", "101"},
                          {"cmnd_room", "1101"},
                          {"error", errorValue},
                          {"event_id", body["event_id"]}}));
    const Event e = EventOf(reply);
    EXPECT_EQ(e.Status, "failed");
    EXPECT_EQ(e.Error, errorValue);
    // The gateway's answer is kept whole, even when it is a refusal.
    EXPECT_EQ(e.CMNDResponse, c.reply.body);
  }

  // A gateway that is not there at all.
  services_->client = std::make_unique<CMNDClient>("http://127.0.0.1:1/cmnd-api.php", "", "");
  auto reply = Call("POST", "/webhook/checkin", R"({"mews_room":"101"})");
  EXPECT_EQ(reply.status, 502);
  // Only the start is compared, because the rest is the transport's own wording.
  EXPECT_TRUE(common::GetString(Body(reply), "error").starts_with("Connection error: ")) << reply.body;
  // No answer came, so there is none to store, in contrast to the refusals above.
  EXPECT_TRUE(EventOf(reply).CMNDResponse.is_null());
}

// A late check-out names its reservation, so the gateway can leave the next
// guest's room alone; the connector and the staff are told it did.
TEST_F(HandlersTest, CheckoutNamesItsReservationAndReportsARoomLeftAlone) {
  const Json leftAloneReply{
      {"success", true}, {"error", nullptr}, {"http_code", nullptr}, {"room", "1101"}, {"left_alone", true}};
  struct Case {
    const char* name;
    std::string payload;
    std::optional<FakeGateway::Reply> gatewayReply;  // nullopt: {"success": true}
    Json sentReservation;                            // null: the key is not sent
    bool leftAlone;
  };
  const Case kCases[] = {
      {"checked out", R"({"mews_room":"101","reservation_id":"R1"})", std::nullopt, "R1", false},
      {"left alone", R"({"mews_room":"101","reservation_id":"R1"})", FakeGateway::Reply{200, leftAloneReply}, "R1",
       true},
      {"no reservation: the room only", R"({"mews_room":"101","reservation_id":""})", std::nullopt, nullptr, false},
      {"left_alone that is not true is no such note", R"({"mews_room":"101","reservation_id":"R1"})",
       FakeGateway::Reply{200, Json{{"success", true}, {"left_alone", "yes"}}}, "R1", false},
  };
  Map("101", "1101");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    gateway_.Clear();
    if (c.gatewayReply) gateway_.Script("checkout", *c.gatewayReply);
    auto reply = Call("POST", "/webhook/checkout", c.payload);
    ASSERT_EQ(reply.status, 200) << reply.body;

    ASSERT_EQ(gateway_.Actions(), (Strings{"checkout 1101"}));
    const Json sent = gateway_.Received()[0];
    // An absent key reads as null here. That is how the row with an empty reservation_id shows
    // that the key is left out and not sent as "".
    EXPECT_EQ(sent.value("reservation_id", Json()), c.sentReservation) << sent;

    Json want{
        {"status", "success"}, {"mews_room", "101"}, {"cmnd_room", "1101"}, {"event_id", Body(reply)["event_id"]}};
    // The key appears only when it is true. As whole objects are compared, the row where the
    // gateway says "yes" also proves that the reply does not mention it.
    if (c.leftAlone) want["left_alone"] = true;
    EXPECT_EQ(Body(reply), want);
    const Event e = EventOf(reply);
    EXPECT_EQ(e.Status, "success");
    const Json wantResponse = c.gatewayReply ? c.gatewayReply->body : Json{{"success", true}};
    EXPECT_EQ(e.CMNDResponse, wantResponse);
    // Leaving the room alone counts as success, so the note goes into Error while Status stays
    // "success". It names the gateway's room 1101, not the Mews room 101.
    EXPECT_EQ(e.Error, c.leftAlone
                           ? Json("Check-out of reservation R1 left room 1101 alone: it holds another reservation")
                           : Json());
  }
}

TEST_F(HandlersTest, OccupiedRoomIsClearedAndCheckedInAgain) {
  Map("101", "1101");
  // The refusal answers the first check-in only; the second one gets the default success. Its
  // capitals check that the word is recognised in upper case.
  gateway_.Script("checkin", {200, Json{{"success", false}, {"error", "Room 1101 is OCCUPIED"}}});
  auto reply = Call("POST", "/webhook/checkin", R"({"mews_room":"101","guest_name":"Ann"})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  // The first pair is the usual clearing and check-in. The refusal sets off one more such pair,
  // which gives four calls in all.
  EXPECT_EQ(gateway_.Actions(), (Strings{"checkout 1101", "checkin 1101", "checkout 1101", "checkin 1101"}));
  EXPECT_EQ(EventOf(reply).Status, "success");
}

// A JSON null passes as an empty object and fails later, on the missing room, while a list or
// broken text fails as no payload. In the nesting row the outer object comes on top of
// kMaxJSONDepth lists, which makes it one level too deep.
TEST_F(HandlersTest, MalformedWebhooksAreRefusedWithoutAnEvent) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* error;
  };
  const Case kCases[] = {
      {"list body", "POST", "/webhook/checkin", R"([{"mews_room":"101"}])", 400, "No JSON payload"},
      {"empty body", "POST", "/webhook/checkin", "", 400, "No JSON payload"},
      {"invalid JSON", "POST", "/webhook/checkout", "{\"mews_room\":", 400, "No JSON payload"},
      {"nested past the limit", "POST", "/webhook/checkin",
       R"({"mews_room":"101","changes":)" + std::string(common::kMaxJSONDepth, '[') +
           std::string(common::kMaxJSONDepth, ']') + "}",
       400, "No JSON payload"},
      {"null body reads as empty object", "POST", "/webhook/checkin", "null", 400, "mews_room is required"},
      {"room missing", "POST", "/webhook/checkout", R"({"reservation_id":"R1"})", 400, "mews_room is required"},
      {"room empty", "POST", "/webhook/checkin", R"({"mews_room":""})", 400, "mews_room is required"},
      {"room a number", "POST", "/webhook/checkin", R"({"mews_room":101})", 400, "mews_room is required"},
      {"GET", "GET", "/webhook/checkin", "", 405, "Method not allowed"},
      {"PUT", "PUT", "/webhook/checkout", R"({"mews_room":"101"})", 405, "Method not allowed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto reply = Call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status);
    // The whole body is compared, so a refusal may not carry an event_id.
    EXPECT_EQ(Body(reply), (Json{{"error", c.error}}));
  }
  // Trailing text after the first value is ignored, as a stream decoder does.
  Map("101", "1101");
  EXPECT_EQ(Call("POST", "/webhook/checkout", R"({"mews_room":"101"} trailing)").status, 200);
  // The one event belongs to the check-out just accepted; the refused rows above must have added
  // none.
  EXPECT_EQ(services_->activity->GetRecentEvents(50).size(), 1u);
}

// The activity file keeps a payload's changes a few levels below its own
// top; the deepest payload a request may carry must still read back.
TEST_F(HandlersTest, DeepestAcceptedChangesSurviveAReload) {
  Map("101", "1101");
  // The payload object and the changes object take two levels, so the lists get the rest: with a
  // limit of 10, 8 lists and 2 objects would make exactly 10.
  const std::string notes = std::string(common::kMaxJSONDepth - 2, '[') + std::string(common::kMaxJSONDepth - 2, ']');
  auto reply = Call("POST", "/webhook/checkin", R"({"mews_room":"101","changes":{"notes":)" + notes + "}}");
  ASSERT_EQ(reply.status, 200) << reply.body;

  // A second log opened on the same file has to find the event on disk, not in the memory of the
  // first.
  auto reloaded = NewActivityLog(cfg_.ActivityFile())->GetEvent(common::GetString(Body(reply), "event_id"));
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->ExtraData["changes"]["notes"], common::ParseJSON(notes).value());
}

}  // namespace
}  // namespace velmaro::checkinadmin::testing
