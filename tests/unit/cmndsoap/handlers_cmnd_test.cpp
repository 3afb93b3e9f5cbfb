// Action API end to end in-process: router -> CAS -> SOAP (simulated CMND)
// -> room state file.
#include <algorithm>
#include <optional>
#include <regex>
#include <string>

#include "cmnd_sim.h"
#include "cmndsoap/room_state.h"
#include "cmndsoap/server.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/json.h"
#include "config/config.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmaro::cmndsoap {
namespace {

using testsupport::TempDir;

using sim::CMNDSimulator;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Drives the action API through a real router against a CMND simulator on loopback, and checks
// each action in up to four places: the JSON reply, the last document the simulator got, the
// simulator's own view of the room, and the room state file. Each test gets a fresh directory,
// simulator and router, so rooms start out unrecorded. Tests usually take a snapshot of the file
// or a record first, make one call through api(), and then compare.
class GatewayActionsTest : public ::testing::Test {
 protected:
  // Points both the CAS login and the SOAP calls at the simulator. The port is a parameter because
  // it is read from the simulator only once that has started.
  static config::Config simConfig(const std::string& dataDir, uint16_t port) {
    config::Config cfg;
    cfg.DataDir = dataDir;
    cfg.CMNDSoap.CMNDIp = "127.0.0.1";
    cfg.CMNDSoap.CMNDPort = std::to_string(port);
    cfg.CMNDSoap.CMNDUsername = "admin";
    cfg.CMNDSoap.CMNDPassword = "secret";
    cfg.CMNDSoap.CMNDCAFile = CMNDSimulator::TestCAFile();
    return cfg;
  }

  // The order matters: the port is read after Start(), and the router is built from the finished
  // configuration. If the simulator does not start, the assertion ends SetUp and the test body is
  // not run.
  void SetUp() override {
    auto started = sim_.Start();
    ASSERT_TRUE(started.has_value()) << started.error().message;
    cfg_ = simConfig(dir_.Path(), sim_.Port());
    router_ = NewRouter(cfg_);
  }

  // Expects HTTP 200 for every action, since a refusal is told in the body's "success" and "error"
  // and not in the status. A body that does not parse fails the test and comes back as JSON null.
  common::Json api(const common::Json& body) {
    common::Request request;
    request.method = "POST";
    request.target = request.path = "/cmnd-api.php";
    request.body = body.dump();
    common::Response response = router_.Dispatch(request);
    EXPECT_EQ(response.status, 200);
    auto reply = common::ParseJSON(response.body);
    EXPECT_TRUE(reply.has_value()) << response.body;
    return reply.value_or(common::Json());
  }

  // Loads the file anew through a separate store on each call, so a test sees what was really
  // written and not something held in the router's memory.
  RoomStates state() const { return RoomStateStore(cfg_.StateFilePath()).Load(); }
  // The placeholder lets a before-and-after comparison also work when the file does not exist yet.
  std::string stateText() const { return common::ReadFile(cfg_.StateFilePath()).value_or("<missing>"); }
  // Empty when no document has arrived, so a substring check then fails with a clear message
  // instead of reading past the list.
  std::string lastDocument() const {
    auto docs = sim_.Documents();
    return docs.empty() ? "" : docs.back().body;
  }

  // Members are destroyed in reverse order, so the router goes first, while the configuration, the
  // simulator and the directory still exist.
  TempDir dir_;
  CMNDSimulator sim_;
  config::Config cfg_;
  common::Router router_;
};

TEST_F(GatewayActionsTest, CheckInWithOnlyRoomAndGuestUsesDefaultsAndRecordsTheStay) {
  // One time point serves all date expectations below, both in the document and in the recorded
  // stay.
  common::TimePoint now = common::Now();
  common::Json reply = api({{"action", "checkin"}, {"room", "101"}, {"guest", "Anna & Bo"}});

  EXPECT_EQ(reply,
            (common::Json{
                {"success", true}, {"error", nullptr}, {"http_code", 200}, {"room", "101"}, {"guest", "Anna & Bo"}}));
  std::string doc = lastDocument();
  // With no dates in the request, the stay starts on the local date of the call and ends at
  // LocalDate(now, 3).
  EXPECT_THAT(doc, HasSubstr(fmt::format(R"(<ota:TimeSpan Start="{}" End="{}"/>)", common::LocalDate(now),
                                         common::LocalDate(now, 3))));
  EXPECT_THAT(doc, HasSubstr(R"(<ota:HotelReservation ResStatus="Checked In" RoomStayReservation="true">)"));
  EXPECT_THAT(doc, HasSubstr(R"(<ota:Customer Language="en">)"));
  EXPECT_THAT(doc, HasSubstr("<ota:NamePrefix>Mr.</ota:NamePrefix>"));
  // The ampersand is escaped for XML in the document only. The reply and the state file keep "Anna
  // & Bo" as it was sent.
  EXPECT_THAT(doc, HasSubstr("<ota:GivenName>Anna &amp; Bo</ota:GivenName>"));
  EXPECT_THAT(doc, ContainsRegex(R"(<ota:UniqueID Type="14" ID="RES[0-9]+"/>)"));

  RoomStates rooms = state();
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_TRUE(rooms["101"].Occupied);
  EXPECT_EQ(rooms["101"].GuestName, "Anna & Bo");
  EXPECT_THAT(rooms["101"].ReservationID, MatchesRegex("RES[0-9]+"));
  // The made-up reservation id must be the same in the document and in the record. Two separately
  // generated ids would both match the pattern above, and only this line would notice.
  EXPECT_THAT(doc, HasSubstr("ID=\"" + rooms["101"].ReservationID + "\""));
  EXPECT_EQ(rooms["101"].Language, "en");
  EXPECT_EQ(rooms["101"].CheckinDate, common::LocalDate(now));
  EXPECT_EQ(rooms["101"].CheckoutDate, common::LocalDate(now, 3));

  // A check-in that names them records them as sent, and the TV shows them.
  ASSERT_EQ(api({{"action", "checkin"},
                 {"room", "102"},
                 {"guest", "Cy"},
                 {"reservation_id", "R-9"},
                 {"language", "de-DE"},
                 {"checkin_date", "2025-03-14"},
                 {"checkout_date", "2025-03-16"}})["success"],
            true);
  // A copy of the loaded record, so that its Updated stamp, which the test cannot predict, can be
  // put into the expected value below. All other fields are compared exactly.
  const RoomState named = state()["102"];
  EXPECT_EQ(named, (RoomState{.Occupied = true,
                              .GuestName = "Cy",
                              .ReservationID = "R-9",
                              .Updated = named.Updated,
                              .Language = "de-DE",
                              .CheckinDate = "2025-03-14",
                              .CheckoutDate = "2025-03-16"}));
  EXPECT_EQ(sim_.Shows("102"), (CMNDSimulator::TVStay{.guest = "Cy",
                                                      .language = "de-DE",
                                                      .reservation = "R-9",
                                                      .checkinDate = "2025-03-14",
                                                      .checkoutDate = "2025-03-16"}));
}

// The check-in document names the guest by the whole name and has no place
// for the name's parts or a birth date: a check-in carrying them tells CMND
// and the room state exactly what one without them does.
TEST_F(GatewayActionsTest, NamePartsAndBirthdayLeaveTheCheckInDocumentAsItIs) {
  // Blanks the two attributes that may differ from message to message, so
  // TimeStamp="2025-03-14T12:00:00Z" becomes TimeStamp="". Everything else in the two documents
  // must then match to the byte.
  const auto stamped = [](const std::string& doc) {
    return std::regex_replace(doc, std::regex(R"((EchoToken|TimeStamp)="[^"]*")"), "$1=\"\"");
  };
  const common::Json plain{{"action", "checkin"},          {"room", "101"},       {"guest", "Anna Berg"},
                           {"reservation_id", "R1"},       {"language", "de-DE"}, {"checkin_date", "2025-03-14"},
                           {"checkout_date", "2025-03-16"}};
  // Starts from a copy of the plain request, so the three added fields are the only difference
  // between the two check-ins.
  common::Json withParts = plain;
  withParts["first_name"] = "Anna";
  withParts["last_name"] = "Berg";
  withParts["birthday"] = "1990-01-02";

  const common::Json plainReply = api(plain);
  ASSERT_EQ(plainReply["success"], true);
  const std::string plainDoc = stamped(lastDocument());
  RoomState plainRoom = state()["101"];
  // The room has to be vacated first, because the simulator refuses a check-in to an occupied room
  // and the second document could not be compared with a successful first one.
  ASSERT_EQ(api({{"action", "checkout"}, {"room", "101"}})["success"], true);

  EXPECT_EQ(api(withParts), plainReply);
  const std::string doc = lastDocument();
  EXPECT_EQ(stamped(doc), plainDoc);
  EXPECT_THAT(doc, HasSubstr("<ota:GivenName>Anna Berg</ota:GivenName>"));
  // The surname stays empty even though last_name was sent: the whole name goes into GivenName.
  EXPECT_THAT(doc, HasSubstr("<ota:Surname></ota:Surname>"));
  // Looking for the year alone catches the birth date in whatever format it might appear. The
  // stay's own dates are in 2025 and cannot match.
  EXPECT_THAT(doc, Not(HasSubstr("1990")));
  RoomState room = state()["101"];
  // The two records were written at different moments, so the stamp is evened out before the
  // comparison.
  plainRoom.Updated = room.Updated;
  EXPECT_EQ(room, plainRoom);
}

TEST_F(GatewayActionsTest, RefusedCheckInLeavesTheFileUnchanged) {
  ASSERT_EQ(api({{"action", "checkin"}, {"room", "101"}, {"guest", "Anna"}, {"reservation_id", "R1"}})["success"],
            true);
  // The raw text is kept instead of the parsed records, so even a rewrite that only renews the
  // Updated stamp would show.
  std::string before = stateText();

  common::Json reply = api({{"action", "checkin"}, {"room", "101"}, {"guest", "Bo"}, {"sex", "Female"}});
  EXPECT_EQ(reply["success"], false);
  // CMND's answer came back with HTTP 200 and the refusal inside it, so success has to be judged
  // by the content and not by http_code.
  EXPECT_EQ(reply["http_code"], 200);
  EXPECT_EQ(reply["error"], "Room 101 is occupied");
  // Shows that the refused request did reach CMND, and that "Female" selects "Ms." where a request
  // without a sex gets "Mr.".
  EXPECT_THAT(lastDocument(), HasSubstr("<ota:NamePrefix>Ms.</ota:NamePrefix>"));
  EXPECT_EQ(stateText(), before);
}

TEST_F(GatewayActionsTest, CheckOutRecordsAVacantRoom) {
  sim_.SetOccupied("305", true);  // a stay the gateway never recorded
  common::Json reply = api({{"action", "checkout"}, {"room", "305"}});
  EXPECT_EQ(reply, (common::Json{{"success", true}, {"error", nullptr}, {"http_code", 200}, {"room", "305"}}));
  RoomStates rooms = state();
  // A check-out writes a vacant record even for a room that had none before.
  EXPECT_EQ(rooms["305"].Occupied, false);
  EXPECT_EQ(rooms["305"].GuestName, "");
  EXPECT_FALSE(rooms["305"].Updated.empty());

  // CMND's "not found" for an empty room is a refusal: nothing is written.
  std::string before = stateText();
  reply = api({{"action", "checkout"}, {"room", "306"}});
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["error"], "Room 306 not found");
  EXPECT_EQ(stateText(), before);
}

// A late check-out (a re-sent webhook, a departed guest's reservation edited
// later) must not clear the guest who holds the room now.
TEST_F(GatewayActionsTest, CheckOutNamingAReservationEndsOnlyThatStay) {
  // Base record for the table. Each variant below changes a single field, so a case that behaves
  // differently points to that field.
  const RoomState held{.Occupied = true, .GuestName = "Bo", .ReservationID = "R2", .Updated = "2025-03-14T12:00:00Z"};
  RoomState heldByR1 = held;
  heldByR1.ReservationID = "R1";
  RoomState noID = held;
  noID.ReservationID = "";
  RoomState vacant = held;
  vacant.Occupied = false;  // an old id left behind by an outside edit
  struct Case {
    const char* name;
    std::optional<RoomState> record;  // room 101's record; nullopt: only another room has one
    common::Json reservation;         // "reservation_id" as sent; null: not sent
    bool leftAlone;
  };
  const Case kCases[] = {
      {"no reservation id clears whoever is in", held, nullptr, false},
      {"empty reservation id counts as none", held, "", false},
      {"reservation id that is not text counts as none", held, 7, false},
      {"the room holds this reservation", heldByR1, "R1", false},
      {"the room holds another reservation", held, "R1", true},
      {"occupied without a reservation id", noID, "R1", false},
      {"vacant", vacant, "R1", false},
      {"no record", std::nullopt, "R1", false},
  };
  // Each round writes its own state file and sets room 101 occupied again, so the cases do not
  // depend on their order.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Room 102 carries the same reservation R2 throughout, which shows whether a check-out of room
    // 101 reaches beyond its own room.
    RoomStates before{{"102", held}};
    if (c.record) before["101"] = *c.record;
    ASSERT_TRUE(common::WriteFileAtomic(cfg_.StateFilePath(), EncodeRoomStates(before)).has_value());
    const std::string fileBefore = stateText();
    sim_.SetOccupied("101", true);
    sim_.ClearDocuments();
    // The ticket counter keeps running across cases and is compared with this value, whereas the
    // documents were cleared just above and are counted from zero.
    const int ticketsBefore = sim_.TGTRequests();
    common::Json request{{"action", "checkout"}, {"room", "101"}};
    // A null means that the key is absent from the request. The empty string and the number 7 are
    // really sent, and must have the same effect as no key.
    if (!c.reservation.is_null()) request["reservation_id"] = c.reservation;

    ::testing::internal::CaptureStderr();
    common::Json reply = api(request);
    const std::string log = ::testing::internal::GetCapturedStderr();

    // The room is left alone only if it is recorded as occupied, has a reservation id, and the
    // request names a different one. With R2 recorded and R1 sent that holds. With the id empty,
    // the room vacant or no record at all, the check-out goes through to CMND.
    if (c.leftAlone) {
      // Reported as a success, with a null http_code because no call was made. The left_alone key
      // sets it apart from a real check-out.
      EXPECT_EQ(
          reply,
          (common::Json{
              {"success", true}, {"error", nullptr}, {"http_code", nullptr}, {"room", "101"}, {"left_alone", true}}));
      EXPECT_EQ(sim_.TGTRequests(), ticketsBefore) << "CMND is not asked at all";
      EXPECT_TRUE(sim_.Documents().empty());
      EXPECT_TRUE(sim_.IsOccupied("101"));
      EXPECT_EQ(stateText(), fileBefore);
      // One newline means one log line. The text itself is checked by its ending, since a stamp
      // comes before it.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      EXPECT_TRUE(
          log.ends_with(" [cmnd-soap] Check-out of reservation R1 left room 101 alone: it holds reservation R2\n"))
          << log;
    } else {
      EXPECT_EQ(reply, (common::Json{{"success", true}, {"error", nullptr}, {"http_code", 200}, {"room", "101"}}));
      EXPECT_EQ(sim_.Documents().size(), 1u);
      EXPECT_FALSE(sim_.IsOccupied("101"));
      RoomStates after = state();
      EXPECT_FALSE(after["101"].Occupied);
      // The old reservation id is cleared along with the stay, including in the case where the
      // vacant record still carried one.
      EXPECT_EQ(after["101"].ReservationID, "");
      EXPECT_EQ(after["102"], held);
      EXPECT_THAT(log, Not(HasSubstr("alone")));
    }
  }
}

TEST_F(GatewayActionsTest, RoomMoveVacatesOldRoomAndOccupiesNewOne) {
  ASSERT_EQ(api({{"action", "checkin"}, {"room", "101"}, {"guest", "Anna"}, {"reservation_id", "R1"}})["success"],
            true);
  // Kept from before the move, because the dates expected for room 204 can be found only in the
  // old room's record.
  const RoomState checkedIn = state()["101"];
  common::Json reply = api({{"action", "roommove"},
                            {"old_room", "101"},
                            {"new_room", "204"},
                            {"guest", "Anna"},
                            {"reservation_id", "ignored"}});
  EXPECT_EQ(reply,
            (common::Json{
                {"success", true}, {"error", nullptr}, {"http_code", 200}, {"old_room", "101"}, {"new_room", "204"}}));
  const std::string doc = lastDocument();
  // The move document carries a made-up RES id, neither the recorded R1 nor the "ignored" that was
  // sent.
  EXPECT_THAT(doc, ContainsRegex(R"(<ota:UniqueID Type="14" ID="RES[0-9]+"/>)")) << "the document keeps its form";
  EXPECT_THAT(doc, HasSubstr(R"(<ota:Customer Language="en">)"));
  RoomStates rooms = state();
  // Apart from the new stamp, the old room's record is back to its defaults: no guest,
  // reservation, language or dates.
  EXPECT_EQ(rooms["101"], (RoomState{.Updated = rooms["101"].Updated}));
  // The stay moves with its recorded reservation, language and dates. The request's own "ignored"
  // must not replace R1.
  EXPECT_EQ(rooms["204"], (RoomState{.Occupied = true,
                                     .GuestName = "Anna",
                                     .ReservationID = "R1",
                                     .Updated = rooms["204"].Updated,
                                     .Language = "en",
                                     .CheckinDate = checkedIn.CheckinDate,
                                     .CheckoutDate = checkedIn.CheckoutDate}));
  EXPECT_TRUE(sim_.IsOccupied("204"));

  // A room the gateway holds no stay for moves with the document's reservation.
  sim_.SetOccupied("301", true);
  ASSERT_EQ(api({{"action", "roommove"}, {"old_room", "301"}, {"new_room", "302"}, {"guest", "Bo"}})["success"], true);
  EXPECT_THAT(state()["302"].ReservationID, MatchesRegex("RES[0-9]+"));
  // With no recorded stay to copy from, the check-out date stays empty instead of getting the
  // default a check-in would use.
  EXPECT_EQ(state()["302"].CheckoutDate, "");
}

TEST_F(GatewayActionsTest, EveryRequestGetsItsOwnTicketAndCredentials) {
  api({{"action", "checkin"}, {"room", "1"}, {"guest", "A"}});
  api({{"action", "checkout"}, {"room", "1"}});
  // Two actions, two ticket requests: a ticket is not kept for the next action.
  EXPECT_EQ(sim_.TGTRequests(), 2);

  // Per-request credentials apply to that request only.
  common::Json reply = api({{"action", "checkout"}, {"room", "1"}, {"cmnd_password", "wrong"}});
  // The login fails before any SOAP call, so http_code is 0 and CAS's 401 appears only in the
  // error text.
  EXPECT_EQ(reply, (common::Json{{"success", false},
                                 {"error", "Failed to get CAS ticket: TGT request returned 401"},
                                 {"http_code", 0},
                                 {"room", "1"}}));
  // Sent without credentials, so it must use the configured password again. The room is free
  // because of the check-out above.
  EXPECT_EQ(api({{"action", "checkin"}, {"room", "1"}, {"guest", "A"}})["success"], true);
}

TEST_F(GatewayActionsTest, TestActionReportsOnlyWhetherCASAcceptedTheLogin) {
  std::string server = fmt::format("127.0.0.1:{} (CAS)", sim_.Port());
  EXPECT_EQ(
      api({{"action", "test"}}),
      (common::Json{
          {"success", true}, {"http_code", 200}, {"server", server}, {"message", "CAS authentication successful"}}));
  // The login test stops after CAS, so no document may have been sent.
  EXPECT_TRUE(sim_.Documents().empty());

  // CAS itself answers 401 or 500; the reply says 401 either way.
  EXPECT_EQ(api({{"action", "test"}, {"cmnd_username", "nobody"}}),
            (common::Json{
                {"success", false}, {"http_code", 401}, {"server", server}, {"message", "CAS authentication failed"}}));
  // Makes CAS fail with a server error instead of refusing the login. The action gives 401 for
  // both, so this code does not tell a wrong password from a broken server.
  sim_.SetFault(CMNDSimulator::Fault::Status500);
  EXPECT_EQ(api({{"action", "test"}})["http_code"], 401);
}

TEST_F(GatewayActionsTest, CorruptStateFileIsReplacedByTheNextChange) {
  // JSON cut off in the middle of a value, as a broken write could leave it.
  ASSERT_TRUE(common::WriteFileAtomic(cfg_.StateFilePath(), "{\"205\": {\"occupied\": tru").has_value());
  common::Json reply = api({{"action", "checkin"}, {"room", "101"}, {"guest", "Anna"}});
  EXPECT_EQ(reply["success"], true);
  RoomStates rooms = state();
  // Only the new room is there: nothing of room 205 is recovered from the damaged text.
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_TRUE(rooms["101"].Occupied);
}

}  // namespace
}  // namespace velmaro::cmndsoap
