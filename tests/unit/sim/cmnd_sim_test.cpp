/*
 * Runs the CMND simulator over real HTTPS and checks that it behaves as the gateway's tests need.
 * A call takes three requests: log in for a TGT, trade it for a service ticket, then post a SOAP
 * document with that ticket. Accepted documents change the simulator's rooms, TVs, messages and
 * wake-ups, which the tests read back directly. The later tests replace the SOAP answers or inject
 * faults, and then look at what still works and what the client reports.
 */
#include "cmnd_sim.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/http_client.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace velmaro::sim {
namespace {

using namespace std::chrono_literals;
using common::ClientOptions;
using common::FormEncode;
using common::HttpClient;
using common::HttpResult;

// The room is pasted in as it stands, so a value with XML special characters would have to be
// escaped by the caller.
std::string CheckIn(const std::string& room) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">
    <soap:Body>
        <HTNG_HotelCheckInNotifRQ
            EchoToken="18f3a"
            Version="2.0"
            xmlns="http://htng.org/2011B"
            xmlns:ota="http://www.opentravel.org/OTA/2003/05">
            <PropertyInfo ChainCode="" HotelName="Hotel" HotelCode="HOTEL01"/>
            <Room RoomID=")" +
         room + R"("></Room>
        </HTNG_HotelCheckInNotifRQ>
    </soap:Body>
</soap:Envelope>)";
}

// Far shorter than CheckIn and without a declaration of the soap prefix, which a namespace-aware
// parser would reject; the simulator is expected to accept it all the same.
std::string CheckOut(const std::string& room) {
  return R"(<soap:Envelope><soap:Body><HTNG_HotelCheckOutNotifRQ EchoToken="1" Version="2.0"><Room RoomID=")" + room +
         R"("></Room></HTNG_HotelCheckOutNotifRQ></soap:Body></soap:Envelope>)";
}

// Both rooms are given by a Room element with the same attribute, so the enclosing source or
// destination element is what tells them apart.
std::string RoomMove(const std::string& from, const std::string& to) {
  return R"(<soap:Envelope><soap:Body><HTNG_HotelRoomMoveNotifRQ EchoToken="2" Version="2.0">)"
         R"(<SourceRoomInformation><Room RoomID=")" +
         from + R"("></Room></SourceRoomInformation><DestinationRoomInformation><Room RoomID=")" + to +
         R"("></Room></DestinationRoomInformation></HTNG_HotelRoomMoveNotifRQ></soap:Body></soap:Envelope>)";
}

// A CAS REST client as the gateway uses it, verifying TLS against the test CA.
class SimTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so no test goes on with a simulator
  // that did not start.
  void SetUp() override { ASSERT_TRUE(sim_.Start()); }

  std::string Base() const { return "https://127.0.0.1:" + std::to_string(sim_.Port()); }
  // The same URL is the service a ticket is asked for and the address the document is posted to;
  // the two must match or the ticket is refused.
  std::string ServiceURL(const std::string& service) const { return Base() + "/SmartInstall/services/" + service; }

  // Takes the client as a parameter so that the fault tests can use one with no earlier connection
  // or with a shorter timeout.
  HttpResult RequestTGT(HttpClient& client, const std::string& password = "secret") {
    return client.Post(Base() + "/cas/v1/tickets", "application/x-www-form-urlencoded",
                       FormEncode({{"username", "admin"}, {"password", password}}));
  }
  std::string TGT() {
    auto r = RequestTGT(client_);
    EXPECT_TRUE(r && r->status == 201);
    // The Location header is the full URL of the new TGT, and RequestST posts straight to it.
    // After a failure the empty string is returned and the expectation above has already marked
    // the test as failed.
    return r ? r->Header("Location").value_or("") : "";
  }
  HttpResult RequestST(const std::string& tgt, const std::string& service) {
    return client_.Post(tgt, "application/x-www-form-urlencoded", FormEncode({{"service", service}}));
  }
  std::string ST(const std::string& service) {
    // Logs in anew for each ticket, so every use of ST or Call adds one TGT request and one
    // service ticket request to the simulator's counts.
    auto r = RequestST(TGT(), service);
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->body : "";
  }
  HttpResult Soap(const std::string& service, const std::string& ticket, const std::string& doc) {
    // An empty ticket still sends "?ticket=" with nothing after it, which is how the "no ticket"
    // case is made.
    return client_.Post(ServiceURL(service) + "?ticket=" + ticket, "text/xml; charset=utf-8", doc,
                        {{"SOAPAction", "\"\""}});
  }
  HttpResult Call(const std::string& service, const std::string& doc) {
    // A ticket works once, so each call fetches its own; tests that need a used or wrong ticket go
    // through Soap instead.
    return Soap(service, ST(ServiceURL(service)), doc);
  }

  CMNDSimulator sim_;
  HttpClient client_{ClientOptions{.timeout = 5000ms, .caFile = CMNDSimulator::TestCAFile()}};
};

TEST_F(SimTest, TicketsFollowCASRules) {
  std::string tgt = TGT();
  EXPECT_TRUE(RE2::FullMatch(tgt, R"(https://127\.0\.0\.1:\d+/cas/v1/tickets/TGT-\d+-[0-9a-f]+)")) << tgt;

  std::string service = ServiceURL("StayNotification");
  auto st = RequestST(tgt, service);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);
  EXPECT_TRUE(RE2::FullMatch(st->body, R"(ST-\d+-[0-9a-f]+)")) << st->body;

  // Spends the ticket and fills room 101, and the refusals below depend on both.
  auto first = Soap("StayNotification", st->body, CheckIn("101"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_NE(first->body.find("<ns2:Success/>"), std::string::npos) << first->body;

  struct Case {
    const char* name;
    std::string service;
    std::string ticket;
    long status;
  };
  // Building the second row asks for a further ticket, good for StayNotification but then used on
  // GuestCommunications. A ticket that is missing gives 401, one that is present but not
  // acceptable gives 403.
  const Case kCases[] = {
      {"used ticket", "StayNotification", st->body, 403},
      {"ticket for another service", "GuestCommunications", RequestST(tgt, service)->body, 403},
      {"unknown ticket", "StayNotification", "ST-9-made-up", 403},
      {"no ticket", "StayNotification", "", 401},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Room 101 is occupied, so this check-out would succeed if the ticket were accepted; the room
    // staying occupied shows that the refusal came first.
    auto r = Soap(c.service, c.ticket, CheckOut("101"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  EXPECT_TRUE(sim_.IsOccupied("101")) << "a refused call must not reach the rooms";

  auto unknownTGT = RequestST(Base() + "/cas/v1/tickets/TGT-7-unknown", service);
  ASSERT_TRUE(unknownTGT);
  EXPECT_EQ(unknownTGT->status, 404);
  auto wrongPassword = RequestTGT(client_, "guess");
  ASSERT_TRUE(wrongPassword);
  EXPECT_EQ(wrongPassword->status, 401);

  // Two logins: the one at the top and the wrong password. Failed attempts count as well.
  EXPECT_EQ(sim_.TGTRequests(), 2);
  // Three requests: the first ticket, the one made inside the table and the one for the unknown
  // TGT.
  EXPECT_EQ(sim_.ServiceTicketRequests(), 3);
}

TEST_F(SimTest, TGTModes) {
  sim_.SetTGTMode(CMNDSimulator::TGTMode::LocationInBody);
  auto inBody = RequestTGT(client_);
  ASSERT_TRUE(inBody);
  EXPECT_EQ(inBody->status, 201);
  EXPECT_FALSE(inBody->Header("Location"));
  std::string location;
  // The dot does not match a newline, so the capture ends with the line that holds the URL.
  ASSERT_TRUE(RE2::PartialMatch(inBody->body, R"((?i)Location:\s*(.+))", &location)) << inBody->body;
  // Using the captured URL shows that it names a working TGT and does not merely look like one.
  auto st = RequestST(location, ServiceURL("StayNotification"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);

  sim_.SetTGTMode(CMNDSimulator::TGTMode::Redirect);
  auto redirect = RequestTGT(client_);
  ASSERT_TRUE(redirect);
  // The client has to hand the 302 back to its caller; if it followed the redirect, this status
  // would not be seen.
  EXPECT_EQ(redirect->status, 302);
}

TEST_F(SimTest, StayNotificationsKeepRoomOccupancy) {
  struct Step {
    const char* name;
    std::string doc;
    const char* error;  // nullptr: success expected
  };
  // The steps build on each other: the second needs the room filled by the first, the fourth needs
  // it emptied by the third, and the move needs the guest put into 102.
  const Step kSteps[] = {
      {"check-in", CheckIn("101"), nullptr},
      {"check-in of an occupied room", CheckIn("101"), "Room 101 is occupied"},
      {"check-out", CheckOut("101"), nullptr},
      {"check-out of an empty room", CheckOut("101"), "Room 101 not found"},
      {"check-in elsewhere", CheckIn("102"), nullptr},
      {"room move", RoomMove("102", "103"), nullptr},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    auto r = Call("StayNotification", s.doc);
    ASSERT_TRUE(r);
    // A refused document is still answered with 200; success or failure is told by the body alone.
    EXPECT_EQ(r->status, 200);
    std::string error;
    // The gateway's own reading of an answer.
    bool hasError = RE2::PartialMatch(r->body, "<Error>(.*?)</Error>", &error);
    if (s.error == nullptr) {
      EXPECT_NE(r->body.find(":Success"), std::string::npos) << r->body;
      EXPECT_FALSE(hasError);
    } else {
      EXPECT_EQ(r->body.find(":Success"), std::string::npos) << r->body;
      EXPECT_EQ(error, s.error);
    }
  }
  EXPECT_FALSE(sim_.IsOccupied("102"));
  EXPECT_TRUE(sim_.IsOccupied("103"));

  auto docs = sim_.Documents();
  // Two of the six documents were refused, yet they are recorded too, so index 5 is the room move.
  ASSERT_EQ(docs.size(), 6u);
  EXPECT_EQ(docs[0].service, "StayNotification");
  EXPECT_EQ(docs[0].message, "HTNG_HotelCheckInNotifRQ");
  EXPECT_EQ(docs[0].room, "101");
  // The body is kept exactly as sent, whitespace and XML declaration included.
  EXPECT_EQ(docs[0].body, CheckIn("101"));
  EXPECT_EQ(docs[5].message, "HTNG_HotelRoomMoveNotifRQ");
}

// What each TV shows: the stay of the check-in that filled its room, carried
// on by a move with the move's guest, language and reservation.
TEST_F(SimTest, TVsShowTheStayTheirDocumentsGave) {
  // Carries a name prefix and an escaped ampersand: the TV is to show the given name alone,
  // decoded to "Ann & Bo", without the "Ms.".
  const std::string checkIn =
      R"(<soap:Envelope><soap:Body><HTNG_HotelCheckInNotifRQ EchoToken="7"><Room RoomID="101"></Room>)"
      R"(<ota:HotelReservation ResStatus="Checked In"><ota:UniqueID Type="14" ID="R-1"/>)"
      R"(<ota:TimeSpan Start="2025-03-14" End="2025-03-16"/><ota:UniqueID Type="1" ID="R-1"/>)"
      R"(<ota:Customer Language="de-DE"><ota:PersonName><ota:NamePrefix>Ms.</ota:NamePrefix>)"
      R"(<ota:GivenName>Ann &amp; Bo</ota:GivenName></ota:PersonName></ota:Customer>)"
      R"(</ota:HotelReservation></HTNG_HotelCheckInNotifRQ></soap:Body></soap:Envelope>)";
  // Has no TimeSpan, so the dates shown after the move can come only from the earlier check-in.
  const std::string move =
      R"(<soap:Envelope><soap:Body><HTNG_HotelRoomMoveNotifRQ EchoToken="8">)"
      R"(<SourceRoomInformation><Room RoomID="101"></Room></SourceRoomInformation>)"
      R"(<DestinationRoomInformation><Room RoomID="204"></Room><ota:UniqueID Type="14" ID="RES9"/>)"
      R"(<ota:Customer Language="en"><ota:PersonName><ota:GivenName>Ann</ota:GivenName></ota:PersonName>)"
      R"(</ota:Customer></DestinationRoomInformation></HTNG_HotelRoomMoveNotifRQ></soap:Body></soap:Envelope>)";
  using TVStay = CMNDSimulator::TVStay;

  ASSERT_TRUE(Call("StayNotification", checkIn));
  EXPECT_EQ(sim_.Shows("101"), (TVStay{.guest = "Ann & Bo",
                                       .language = "de-DE",
                                       .reservation = "R-1",
                                       .checkinDate = "2025-03-14",
                                       .checkoutDate = "2025-03-16"}));
  ASSERT_TRUE(Call("StayNotification", move));
  EXPECT_EQ(sim_.Shows("101"), std::nullopt);
  // Guest, language and reservation are now the move's "Ann", "en" and "RES9", while the dates
  // from 14 to 16 March stay. Comparing the whole map also proves that no other TV shows anything.
  EXPECT_EQ(sim_.TVs(), (std::map<std::string, TVStay>{{"204",
                                                        {.guest = "Ann",
                                                         .language = "en",
                                                         .reservation = "RES9",
                                                         .checkinDate = "2025-03-14",
                                                         .checkoutDate = "2025-03-16"}}}));
  ASSERT_TRUE(Call("StayNotification", CheckOut("204")));
  EXPECT_TRUE(sim_.TVs().empty());

  sim_.SetOccupied("305", true);
  EXPECT_EQ(sim_.Shows("305"), TVStay{}) << "a room set occupied by hand shows an empty stay";
}

// The text goes in unescaped, so callers pass it as XML, for example "&amp;" for an ampersand.
std::string NewMessage(const std::string& room, const std::string& id, const std::string& text) {
  return R"(<soap:Envelope><soap:Body><HTNG_ProfileMessageStatusNotifRQ EchoToken="3" Version="1.0"><Room RoomID=")" +
         room + R"("></Room><ProfileMessages><ProfileMessage MessageID=")" + id +
         R"(" Status="New" CreatedBySystemID="PMS"><ota:Text Language="en-us">)" + text +
         R"(</ota:Text></ProfileMessage></ProfileMessages></HTNG_ProfileMessageStatusNotifRQ></soap:Body></soap:Envelope>)";
}

// Names no room, so the simulator has to find the message by its ID alone.
std::string StatusChange(const std::string& id, const std::string& status) {
  return R"(<soap:Envelope><soap:Body><HTNG_ProfileMessageStatusNotifRQ EchoToken="4" Version="1.0"><ProfileMessages>)"
         R"(<ProfileMessage MessageID=")" +
         id + R"(" Status=")" + status +
         R"(" CreatedBySystemID="PMS"/></ProfileMessages></HTNG_ProfileMessageStatusNotifRQ></soap:Body></soap:Envelope>)";
}

std::string Query(const std::string& room) {
  return R"(<soap:Envelope><soap:Body><HTNG_ProfileMessageRQ EchoToken="5" Version="2.0"><Room RoomID=")" + room +
         R"("></Room></HTNG_ProfileMessageRQ></soap:Body></soap:Envelope>)";
}

// Adding and cancelling send the same document except for the Action; the fixed time and the 2
// days reappear in the expected wake-up.
std::string Wakeup(const std::string& room, const std::string& id, const std::string& action) {
  return R"(<soap:Envelope><soap:Body><HTNG_WakeupSchedulingNotifRQ EchoToken="6" Version="2.0"><RoomInformationList>)"
         R"(<WakeupID Type="16" ID=")" +
         id + R"("/><Room RoomID=")" + room +
         R"("></Room><WakeupInfo WakeupTime="2025-03-01T07:30:00" TotalDays="2" Action=")" + action +
         R"("/></RoomInformationList></HTNG_WakeupSchedulingNotifRQ></soap:Body></soap:Envelope>)";
}

TEST_F(SimTest, GuestCommunicationsAndWakeupsKeepTheirState) {
  struct Step {
    const char* name;
    const char* service;
    std::string doc;
    const char* error;  // nullptr: success expected
  };
  // Order matters here as well: M1 and M3 must exist before their status changes, and W2 is added
  // and cancelled before the second cancel can fail.
  const Step kSteps[] = {
      {"new message", "GuestCommunications", NewMessage("101", "M1", "Dinner at 8 &amp; drinks\nat 9"), nullptr},
      {"second message", "GuestCommunications", NewMessage("101", "M2", "Spa"), nullptr},
      {"message elsewhere", "GuestCommunications", NewMessage("102", "M3", "Hi"), nullptr},
      {"status change", "GuestCommunications", StatusChange("M1", "Viewed"), nullptr},
      {"deleted", "GuestCommunications", StatusChange("M3", "Deleted"), nullptr},
      {"unknown message", "GuestCommunications", StatusChange("M9", "Viewed"), "Message M9 not found"},
      {"wake-up", "WakeupSchedulingManagement", Wakeup("101", "W1", "Add"), nullptr},
      {"second wake-up", "WakeupSchedulingManagement", Wakeup("102", "W2", "Add"), nullptr},
      {"cancel", "WakeupSchedulingManagement", Wakeup("102", "W2", "Delete"), nullptr},
      {"cancel again", "WakeupSchedulingManagement", Wakeup("102", "W2", "Delete"), "Wakeup W2 not found"},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    auto r = Call(s.service, s.doc);
    ASSERT_TRUE(r);
    std::string error;
    // The result is ignored on purpose of the check that follows: without a match error stays
    // empty, which stands for success.
    RE2::PartialMatch(r->body, "<Error>(.*?)</Error>", &error);
    // A null pointer must not be compared with a std::string, so it is turned into an empty text
    // first.
    EXPECT_EQ(error, s.error ? s.error : "") << r->body;
  }
  using M = CMNDSimulator::GuestMessage;
  // M1 keeps its place ahead of M2 after its status change, and its text is held decoded, with a
  // real line break.
  EXPECT_EQ(sim_.Messages("101"),
            (std::vector<M>{{"M1", "Viewed", "Dinner at 8 & drinks\nat 9"}, {"M2", "New", "Spa"}}));
  // The status "Deleted" removes M3 altogether; it is not kept as a message with that status.
  EXPECT_TRUE(sim_.Messages("102").empty());
  EXPECT_EQ(sim_.Wakeups(),
            (std::map<std::string, CMNDSimulator::Wakeup>{{"W1", {"101", "2025-03-01T07:30:00", "2"}}}));
  // In this raw string \n is a backslash and an n: the detail shows the line break escaped, to
  // stay on one line, but the ampersand decoded.
  EXPECT_EQ(sim_.Documents()[0].detail, R"(message M1 "Dinner at 8 & drinks\nat 9")");

  // The query lists a room's messages in order, text escaped again.
  auto list = Call("GuestCommunications", Query("101"));
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find("<ns2:Success/>"), std::string::npos);
  EXPECT_NE(list->body.find(R"(<ProfileMessage MessageID="M1" Status="Viewed"><ota:Text Language="en-us">)"
                            "Dinner at 8 &amp; drinks\nat 9</ota:Text></ProfileMessage>"
                            R"(<ProfileMessage MessageID="M2" Status="New">)"),
            std::string::npos)
      << list->body;
}

TEST_F(SimTest, ScriptedAnswersReplaceTheServicesButNotTheTickets) {
  // Fills the room without a check-in document, so the check-outs below have a guest they could
  // remove.
  sim_.SetOccupied("101", true);
  // The fault text is passed unescaped; SoapFault has to escape it, as the "&lt;down&gt;" in the
  // answer shows.
  sim_.SetSoapAnswer(CMNDSimulator::Answer{500, CMNDSimulator::SoapFault("Database <down>")});
  auto fault = Call("StayNotification", CheckOut("101"));
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->status, 500);
  EXPECT_NE(fault->body.find("<faultstring>Database &lt;down&gt;</faultstring>"), std::string::npos) << fault->body;
  EXPECT_TRUE(sim_.IsOccupied("101")) << "a scripted answer must not act on the document";

  sim_.SetSoapAnswer(CMNDSimulator::Answer{200, "<html>Gateway Timeout</html>"});
  auto odd = Call("StayNotification", CheckOut("101"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->body, "<html>Gateway Timeout</html>");
  // Even with an answer scripted, a made-up ticket gets 403, so tickets are checked before the
  // script is used.
  auto badTicket = Soap("StayNotification", "ST-1-made-up", CheckOut("101"));
  ASSERT_TRUE(badTicket);
  EXPECT_EQ(badTicket->status, 403);

  // Without a scripted answer the services act on documents again; this check-out succeeds because
  // the two before it left the room untouched.
  sim_.SetSoapAnswer(std::nullopt);
  auto normal = Call("StayNotification", CheckOut("101"));
  ASSERT_TRUE(normal);
  EXPECT_NE(normal->body.find(":Success"), std::string::npos);
  EXPECT_FALSE(sim_.IsOccupied("101"));
}

TEST_F(SimTest, Faults) {
  using Fault = CMNDSimulator::Fault;
  const ClientOptions trustTestCA{.timeout = 2000ms, .caFile = CMNDSimulator::TestCAFile()};

  sim_.SetFault(Fault::Status500);
  auto failing = RequestTGT(client_);
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->status, 500);

  sim_.SetFault(Fault::EmptyBody);
  // The helpers inside Call expect 201 and 200 from the ticket requests, so those statuses must
  // hold under this fault too.
  auto empty = Call("StayNotification", CheckIn("201"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "");

  sim_.SetFault(Fault::Garbage);
  auto garbage = RequestTGT(client_);
  ASSERT_TRUE(garbage);
  // A 200 in place of the usual 201, with no TGT in the body: an answer that arrives in full but
  // cannot be used.
  EXPECT_EQ(garbage->status, 200);
  EXPECT_EQ(garbage->body.find("TGT"), std::string::npos) << garbage->body;

  sim_.SetFault(Fault::RateLimited);
  auto limited = RequestTGT(client_);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->Header("Retry-After"), "1");

  sim_.SetFault(Fault::WrongHostCert);
  // A certificate is checked while a connection is being made, so the client must be new; one with
  // an open connection could miss the change.
  HttpClient fresh(trustTestCA);
  auto wrongHost = RequestTGT(fresh);
  ASSERT_FALSE(wrongHost);
  // The failure comes during the TLS handshake, before there is an HTTP status, so it is reported
  // as a connection error.
  EXPECT_EQ(wrongHost.error().kind, common::TransportFailure::Connect);

  // Remembered so that the check after the refusal can show the simulator listening on the same
  // port again, which keeps URLs handed out earlier valid.
  uint16_t port = sim_.Port();
  sim_.SetFault(Fault::RefuseConnections);
  HttpClient refused(trustTestCA);
  auto noAnswer = RequestTGT(refused);
  ASSERT_FALSE(noAnswer);
  EXPECT_EQ(noAnswer.error().kind, common::TransportFailure::Connect);

  sim_.SetFault(Fault::None);
  EXPECT_EQ(sim_.Port(), port);
  HttpClient back(trustTestCA);
  auto ok = RequestTGT(back);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 201);

  sim_.SetFault(Fault::Slow, 5s);
  // Gives up after 300 ms while the answer is held back for 5 s, so the request ends in a timeout
  // and the simulator is still busy with it.
  HttpClient impatient(ClientOptions{.timeout = 300ms, .caFile = CMNDSimulator::TestCAFile()});
  auto late = RequestTGT(impatient);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, common::TransportFailure::Timeout);
  // About 4.7 s of the delay are left at this point, so a Stop that waited for the slow answer
  // would go past the 2 s limit.
  auto start = std::chrono::steady_clock::now();
  sim_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "Stop must cut a slow answer short";
}

}  // namespace
}  // namespace velmaro::sim
