// Guest services, room probing and the HTNG receiver in the real velmaro
// process, against the simulated CMND over verified TLS.
#include <string>

#include "cmnd_sim.h"
#include "common/json.h"
#include "gateway_process.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace velmaro {
namespace {

using sim::CMNDSimulator;

// Each test gets a fresh process, simulator and data directory from the base fixture, so no room,
// message or log entry carries over from one test to the next.
class GuestServicesProcessTest : public GatewayProcessTest {
 protected:
  common::Json rooms(const common::Json& body) { return post("/cmnd-room-status.php", body); }

  // Gives the document of the latest SOAP call, so it must be read right after the request under
  // test. With no documents it gives an empty text, and a search in it fails as a normal
  // expectation.
  std::string lastDocument() const {
    auto docs = sim_.Documents();
    return docs.empty() ? "" : docs.back().body;
  }
};

TEST_F(GuestServicesProcessTest, MessagesTravelToTheTVAndBack) {
  // The ampersand and the line break test the escaping: the simulator must end up with the plain
  // text, as checked below.
  EXPECT_EQ(api({{"action", "message"}, {"room", "101"}, {"message", "Dinner & drinks\nat 8"}}),
            (common::Json{{"success", true}, {"error", nullptr}, {"http_code", 200}, {"room", "101"}}));
  EXPECT_EQ(
      api({{"action", "send_welcome"}, {"room", "101"}, {"guest", "Anna"}}),
      (common::Json{{"success", true}, {"error", nullptr}, {"http_code", 200}, {"room", "101"}, {"guest", "Anna"}}));
  // A given welcome_text replaces the default greeting, so the guest name Bo does not appear in
  // the stored text.
  EXPECT_EQ(api({{"action", "send_welcome"}, {"room", "102"}, {"guest", "Bo"}, {"welcome_text", "Hej!"}})["success"],
            true);

  // The message ids are generated by the gateway, so they are taken from the simulator here and
  // reused in the expected replies below.
  auto room101 = sim_.Messages("101");
  ASSERT_EQ(room101.size(), 2u);
  EXPECT_TRUE(RE2::FullMatch(room101[0].id, "MSG_[0-9a-f]+")) << room101[0].id;
  EXPECT_EQ(room101[0].text, "Dinner & drinks\nat 8");
  EXPECT_TRUE(RE2::FullMatch(room101[1].id, "WELCOME_[0-9a-f]+")) << room101[1].id;
  EXPECT_EQ(room101[1].text, "Welcome, Anna!\n\nWe hope you enjoy your stay.");
  EXPECT_EQ(sim_.Messages("102").at(0).text, "Hej!");

  common::Json listed = api({{"action", "get_messages"}, {"room", "101"}});
  EXPECT_EQ(listed["success"], true);
  // The list shows the text as it stands in CMND's XML: the simulator holds "Dinner & drinks", yet
  // the gateway returns "Dinner &amp; drinks" without undoing the escape.
  EXPECT_EQ(listed["messages"],
            (common::Json{{{"message_id", room101[0].id}, {"status", "New"}, {"text", "Dinner &amp; drinks\nat 8"}},
                          {{"message_id", room101[1].id},
                           {"status", "New"},
                           {"text", "Welcome, Anna!\n\nWe hope you enjoy your stay."}}}));

  // Without a status in the request the gateway uses "Viewed" and names it in the reply.
  EXPECT_EQ(api({{"action", "update_message"}, {"message_id", room101[0].id}}),
            (common::Json{{"success", true},
                          {"error", nullptr},
                          {"http_code", 200},
                          {"message_id", room101[0].id},
                          {"status", "Viewed"}}));
  EXPECT_EQ(sim_.Messages("101")[0].status, "Viewed");
  common::Json unknown = api({{"action", "update_message"}, {"message_id", "MSG_0"}, {"status", "Deleted"}});
  EXPECT_EQ(unknown["success"], false);
  EXPECT_EQ(unknown["error"], "Message MSG_0 not found");

  // An empty list, and a failed query, are both an empty array.
  EXPECT_EQ(api({{"action", "get_messages"}, {"room", "303"}})["messages"], common::Json::array());
  // This comes after the successful queries because it makes the simulator answer SOAP calls with
  // a fault.
  sim_.SetSoapAnswer(CMNDSimulator::Answer{500, CMNDSimulator::SoapFault("down")});
  common::Json failed = api({{"action", "get_messages"}, {"room", "101"}});
  // The http_code of 500 is CMND's status; the gateway's own reply is still a 200, which post()
  // checks. The fault text "down" is not passed on: error stays null, so success and http_code are
  // what tell a failed query from an empty list.
  EXPECT_EQ(failed, (common::Json{{"success", false},
                                  {"error", nullptr},
                                  {"http_code", 500},
                                  {"room", "101"},
                                  {"messages", common::Json::array()}}));
  EXPECT_FALSE(common::FileExists(dir_.Path() + "/data/cmnd-room-state.json")) << "guest services never touch it";
}

TEST_F(GuestServicesProcessTest, WakeupCallsAreScheduledAndCancelled) {
  // Both values are normalised: "2025-03-01 7:30" gets a two-digit hour, a T and seconds, and 2.9
  // days are cut to 2, not rounded to 3. The given wakeup_id is not part of the reply.
  EXPECT_EQ(api({{"action", "schedule_wakeup"},
                 {"room", "101"},
                 {"wakeup_time", "2025-03-01 7:30"},
                 {"total_days", 2.9},
                 {"wakeup_id", "W-1"}}),
            (common::Json{{"success", true},
                          {"error", nullptr},
                          {"http_code", 200},
                          {"room", "101"},
                          {"wakeup_time", "2025-03-01T07:30:00"},
                          {"total_days", 2}}));
  // CMND must receive the same normalised time and day count that the reply reports.
  EXPECT_NE(lastDocument().find(R"(<WakeupInfo WakeupTime="2025-03-01T07:30:00" TotalDays="2" Action="Add"/>)"),
            std::string::npos)
      << lastDocument();

  // The day count is sent as the text "3" here, which is not taken as a number, so the call falls
  // back to one day. The time is already in its final form.
  common::Json second = api(
      {{"action", "schedule_wakeup"}, {"room", "102"}, {"wakeup_time", "2025-03-02T06:00:00"}, {"total_days", "3"}});
  EXPECT_EQ(second["total_days"], 1);
  EXPECT_FALSE(second.contains("wakeup_id")) << "a generated id is not returned";
  auto wakeups = sim_.Wakeups();
  ASSERT_EQ(wakeups.size(), 2u);
  // W-1 is the key, so the id from the request was used at CMND although the reply left it out.
  EXPECT_EQ(wakeups.at("W-1"), (CMNDSimulator::Wakeup{"101", "2025-03-01T07:30:00", "2"}));

  // The request carries no time, but the document sent to CMND needs one, hence the pattern below
  // instead of a fixed text.
  EXPECT_EQ(
      api({{"action", "cancel_wakeup"}, {"room", "101"}, {"wakeup_id", "W-1"}}),
      (common::Json{{"success", true}, {"error", nullptr}, {"http_code", 200}, {"room", "101"}, {"wakeup_id", "W-1"}}));
  // Cancelling sends the current local time with its zone offset and one day.
  EXPECT_TRUE(RE2::PartialMatch(
      lastDocument(),
      R"re(<WakeupInfo WakeupTime="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" TotalDays="1" Action="Delete"/>)re"))
      << lastDocument();
  EXPECT_EQ(sim_.Wakeups().count("W-1"), 0u);
}

TEST_F(GuestServicesProcessTest, ProbesBringTheStoreInLineWithCMND) {
  ASSERT_EQ(api({{"action", "checkin"}, {"room", "101"}, {"guest", "Anna"}})["success"], true);
  ASSERT_EQ(api({{"action", "checkin"}, {"room", "102"}, {"guest", "Bo"}})["success"], true);
  // Now the gateway's store says that 102 is occupied while CMND says it is vacant; 101 is
  // occupied on both sides.
  sim_.SetOccupied("102", false);  // checked out at CMND behind the gateway's back

  // An empty cmnd_username counts as not given, so the configured login is used and the probe
  // succeeds. Probing an occupied room has a side effect: it ends Anna's stay at CMND too, as the
  // next check shows.
  EXPECT_EQ(rooms({{"action", "probe_room"}, {"room", "101"}, {"cmnd_username", ""}}),
            (common::Json{{"room_id", "101"},
                          {"occupied", false},
                          {"guest_name", ""},
                          {"note", "Room was occupied - guest has been checked out by probe"}}));
  EXPECT_FALSE(sim_.IsOccupied("101"));
  // CMND already had this room vacant, so no stay was ended and the reply has no note, even though
  // the store still listed Bo.
  EXPECT_EQ(rooms({{"action", "probe_room"}, {"room", "102"}}),
            (common::Json{{"room_id", "102"}, {"occupied", false}, {"guest_name", ""}}));
  // A non-empty password does override the configured one. The failed probe then reports an error
  // and makes no statement about occupancy.
  EXPECT_EQ(rooms({{"action", "probe_room"}, {"room", "101"}, {"cmnd_password", "wrong"}}),
            (common::Json{{"room_id", "101"}, {"error", "Unknown response"}}));

  // The overview has one entry per requested room in the order asked, repeats included, so 101
  // appears at index 0 and again at index 3.
  common::Json overview = rooms({{"action", "get_all_rooms"}, {"rooms", {"101", "102", "999", "101"}}});
  ASSERT_EQ(overview.size(), 4u);
  for (std::size_t i : {0u, 1u, 3u}) {
    EXPECT_EQ(overview[i]["occupied"], false);
    EXPECT_EQ(overview[i]["guest_name"], "");
    EXPECT_TRUE(overview[i]["updated"].is_string());
  }
  // Room 999 has had no stay and no probe; it gets a vacant default entry whose null "updated"
  // sets it apart from rooms the store knows.
  EXPECT_EQ(
      overview[2],
      (common::Json{
          {"room_id", "999"}, {"occupied", false}, {"guest_name", ""}, {"reservation_id", ""}, {"updated", nullptr}}));

  ASSERT_EQ(api({{"action", "checkin"}, {"room", "201"}, {"guest", "Cleo"}})["success"], true);
  // The number 202 and the text "202" give one entry between them, so three inputs lead to two
  // results.
  common::Json batch = rooms({{"action", "probe_all"}, {"rooms", {"201", 202, "202"}}});
  // Unlike probe_room, the batch reply still names the guest who was checked out; the name is
  // cleared in the state file, as checked below.
  EXPECT_EQ(batch, (common::Json{{{"room_id", "201"},
                                  {"was_occupied", true},
                                  {"occupied", false},
                                  {"guest_name", "Cleo"},
                                  {"note", "Was occupied - checked out by probe"}},
                                 {{"room_id", "202"}, {"occupied", false}, {"guest_name", ""}}}));
  common::Json state = common::ParseJSON(dataFile("cmnd-room-state.json")).value_or(common::Json());
  EXPECT_EQ(state["201"]["occupied"], false);
  EXPECT_EQ(state["201"]["guest_name"], "");
  // Room 202 had no stay in this test, so its entry in the file comes from the probe alone.
  EXPECT_EQ(state["202"]["occupied"], false);
}

TEST_F(GuestServicesProcessTest, ReceiverAcknowledgesAndLogsEveryRequest) {
  // The receiver answers by message name, turning the RQ into the matching RS, and hands back the
  // EchoToken "A1".
  auto search = client_.Post(url("/htng-receiver.php"), "text/xml",
                             R"(<soap:Envelope><soap:Body><ns2:HTNG_HotelRoomStatusSearchRQ EchoToken="A1"/>)"
                             R"(</soap:Body></soap:Envelope>)");
  ASSERT_TRUE(search.has_value()) << search.error().message;
  EXPECT_EQ(search->status, 200);
  EXPECT_EQ(search->Header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_NE(search->body.find("<HTNG_HotelRoomStatusSearchRS"), std::string::npos) << search->body;
  EXPECT_NE(search->body.find("EchoToken=\"A1\""), std::string::npos);
  EXPECT_NE(search->body.find("<Success/>\n            <RoomInformationList></RoomInformationList>"),
            std::string::npos);

  // A request without a body still gets a 200, with a general response in place of one for a named
  // message.
  auto get = client_.Get(url("/htng-receiver.php"));
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 200);
  EXPECT_NE(get->body.find("<HTNG_ResponseRS"), std::string::npos);

  std::string log = dataFile("htng_receiver.log");
  // Two requests give four entries, a request and a response each. The GET's empty body leaves
  // three line breaks after "Request:", and lacking a token it is logged with a generated one
  // starting with "ECHO-". The pattern .{19} covers a time such as "2025-03-01 07:30:00".
  static const RE2 kEntries(
      R"re(\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] Request:\n<soap:Envelope>.*\n\n)re"
      R"re(\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] Response: HTNG_HotelRoomStatusSearchRQ with EchoToken: A1\n\n)re"
      R"re(\[.{19}\] Request:\n\n\n)re"
      R"re(\[.{19}\] Response: unknown with EchoToken: ECHO-[0-9a-f]+\n\n)re");
  std::string requestTime, responseTime;
  // The full match also rules out extra entries before, between or after these four. The two
  // capture groups fill the two times of the first request.
  EXPECT_TRUE(RE2::FullMatch(log, kEntries, &requestTime, &responseTime)) << log;
  EXPECT_EQ(requestTime, responseTime) << "one request time per request";
}

}  // namespace
}  // namespace velmaro
