// CAS tickets and CMND calls against the loopback CMND simulator.
#include "cmndsoap/cas.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "cmnd_sim.h"
#include "cmndsoap/soap.h"
#include "common/files.h"
#include "common/http_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmaro::cmndsoap {
namespace {

using sim::CMNDSimulator;
using namespace std::chrono_literals;

// A TLS server with the simulator's certificate that answers every request
// with one fixed reply, for CAS behaviours the simulator does not script.
class FixedReplyServer {
 public:
  // The reply is captured by value and returned whatever the path, so the login and the ticket
  // request would get the same answer. The port is bound before the thread starts, so Base() is
  // valid as soon as the constructor is done.
  explicit FixedReplyServer(common::Response reply)
      : server_([reply](const common::Request&) { return reply; }, common::ServerLimits{},
                common::TLSFiles{fixture("server.pem"), fixture("server.key")}) {
    auto listening = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(listening.has_value()) << listening.error().message;
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~FixedReplyServer() {
    // Ends Serve() so that the join below can return.
    server_.Stop();
    thread_.join();
  }
  std::string Base() const { return fmt::format("https://127.0.0.1:{}", server_.Port()); }

 private:
  // The server's certificate and key lie beside the simulator's CA file, so their directory is
  // taken from that path. It is static because the constructor calls it while the members are
  // still being initialised.
  static std::string fixture(const char* name) {
    return common::JoinPath(common::DirName(CMNDSimulator::TestCAFile()), name);
  }
  common::HttpServer server_;
  std::thread thread_;
};

// GoogleTest builds a new fixture for each test, so ticket counts, received documents and occupied
// rooms start afresh with a new simulator.
class CASTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = sim_.Start();
    ASSERT_TRUE(started.has_value()) << started.error().message;
  }

  std::string base() const { return fmt::format("https://127.0.0.1:{}", sim_.Port()); }

  // Each call gives a new CASAuth that holds no ticket yet. The defaults are the ones that work,
  // so a test passes only what it wants to break.
  CASAuth cas(std::string password = "secret", std::chrono::milliseconds timeout = kExchangeTimeout,
              std::string caFile = CMNDSimulator::TestCAFile()) {
    return NewCASAuth("admin", std::move(password), base(), {.timeout = timeout, .caFile = std::move(caFile)});
  }

  CMNDSimulator sim_;
};

// Both calls go through one CASAuth. The counts show what it keeps: a single login serves both,
// while each call asks for a service ticket of its own, hence 1 and 2.
TEST_F(CASTest, OneTicketGrantingTicketServesTwoCalls) {
  CASAuth auth = cas();
  CMNDResult in = auth.MakeCMNDRequest(
      BuildCheckInXML("101", "Anna", "2025-03-14", "2025-03-17", "RES1", "en", "", "Checked In"), "StayNotification");
  CMNDResult out = auth.MakeCMNDRequest(BuildCheckOutXML("101"), "StayNotification");

  EXPECT_TRUE(in.Success) << in.Error << in.Response;
  EXPECT_EQ(in.HTTPCode, 200);
  EXPECT_NE(in.Response.find(":Success"), std::string::npos);
  EXPECT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(sim_.TGTRequests(), 1);
  EXPECT_EQ(sim_.ServiceTicketRequests(), 2);
  auto docs = sim_.Documents();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].service, "StayNotification");
  EXPECT_EQ(docs[0].message, "HTNG_HotelCheckInNotifRQ");
  EXPECT_EQ(docs[1].message, "HTNG_HotelCheckOutNotifRQ");
  // The check-in took the room and the check-out freed it, so the documents were acted on in that
  // order.
  EXPECT_FALSE(sim_.IsOccupied("101"));
}

TEST_F(CASTest, TicketGrantingAddressMayComeInTheBody) {
  sim_.SetTGTMode(CMNDSimulator::TGTMode::LocationInBody);
  CASAuth auth = cas();
  auto tgt = auth.GetTGT();
  ASSERT_TRUE(tgt.has_value()) << tgt.error().message;
  EXPECT_TRUE(tgt->starts_with(base() + "/cas/v1/tickets/TGT-")) << *tgt;
  // An address picked out of a body may bring spaces or line breaks with it; they must be gone,
  // because the next request uses this text as its URL.
  EXPECT_EQ(tgt->find_first_of(" \r\n"), std::string::npos) << *tgt;
  EXPECT_TRUE(auth.MakeCMNDRequest(BuildCheckOutXML("1"), "StayNotification").HTTPCode == 200);
}

// HTTP 200 alone does not decide the outcome. A refusal in the answer makes the call fail with
// CMND's own text as the error, while a 200 with an empty body counts as success.
TEST_F(CASTest, CMNDAnswersAreJudged) {
  sim_.SetOccupied("101", true);
  CMNDResult refused =
      cas().MakeCMNDRequest(BuildCheckInXML("101", "Anna", "", "", "RES1", "en", "", "Checked In"), "StayNotification");
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.HTTPCode, 200);
  EXPECT_EQ(refused.Error, "Room 101 is occupied");

  sim_.SetFault(CMNDSimulator::Fault::EmptyBody);
  CMNDResult empty = cas().MakeCMNDRequest(BuildCheckOutXML("101"), "StayNotification");
  EXPECT_TRUE(empty.Success);
  EXPECT_EQ(empty.HTTPCode, 200);
  EXPECT_EQ(empty.Response, "");
}

// When no ticket can be had, the result looks the same whatever the cause: HTTPCode 0, an empty
// response and nothing delivered to CMND. A status from the login, such as 401, appears only in
// the error text.
TEST_F(CASTest, TicketFailuresReachNoService) {
  struct Case {
    const char* name;
    std::function<void(CMNDSimulator&)> script;
    std::string password = "secret";
    std::string caFile = CMNDSimulator::TestCAFile();
    std::chrono::milliseconds timeout = kExchangeTimeout;
    std::string error{};      // the exact text, or its start when `transport` is set
    std::string transport{};  // the transport's own words for the cause, after `error`
  };
  // Rows set only what differs from a working login. The table is built after SetUp() has started
  // the simulator, so the last row can read its port.
  const Case kCases[] = {
      {.name = "302 is not followed",
       .script = [](CMNDSimulator& s) { s.SetTGTMode(CMNDSimulator::TGTMode::Redirect); },
       .error = "Failed to get CAS ticket: TGT request returned 302"},
      {.name = "wrong credentials",
       .script = [](CMNDSimulator&) {},
       .password = "wrong",
       .error = "Failed to get CAS ticket: TGT request returned 401"},
      {.name = "CAS answers 500",
       .script = [](CMNDSimulator& s) { s.SetFault(CMNDSimulator::Fault::Status500); },
       .error = "Failed to get CAS ticket: TGT request returned 500"},
      {.name = "certificate for another host",
       .script = [](CMNDSimulator& s) { s.SetFault(CMNDSimulator::Fault::WrongHostCert); },
       .error = "Failed to get CAS ticket: TGT request failed: ",
       .transport = "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {.name = "authority not trusted (verification stays on)",
       .script = [](CMNDSimulator&) {},
       .caFile = "",
       .error = "Failed to get CAS ticket: TGT request failed: ",
       .transport = "SSL certificate problem: unable to get local issuer certificate"},
      {.name = "connection refused",
       .script = [](CMNDSimulator& s) { s.SetFault(CMNDSimulator::Fault::RefuseConnections); },
       .error = "Failed to get CAS ticket: TGT request failed: ",
       .transport = fmt::format("Failed to connect to 127.0.0.1 port {} ", sim_.Port())},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.script(sim_);
    CMNDResult result = cas(c.password, c.timeout, c.caFile).MakeCMNDRequest(BuildCheckOutXML("1"), "StayNotification");
    EXPECT_FALSE(result.Success);
    EXPECT_EQ(result.HTTPCode, 0);
    EXPECT_EQ(result.Response, "");
    if (!c.transport.empty()) {
      // The three transport failures share the start; the rest tells the cause.
      EXPECT_TRUE(result.Error.starts_with(c.error)) << result.Error;
      // The search starts behind the common prefix, so the cause has to follow it.
      EXPECT_NE(result.Error.find(c.transport, c.error.size()), std::string::npos) << result.Error;
    } else {
      EXPECT_EQ(result.Error, c.error);
    }
    EXPECT_TRUE(sim_.Documents().empty());
    // The simulator is shared by all rows, so both switches go back to normal here. The
    // wrong-credentials row scripts nothing and would otherwise still meet the redirect of the row
    // before it.
    sim_.SetFault(CMNDSimulator::Fault::None);
    sim_.SetTGTMode(CMNDSimulator::TGTMode::LocationHeader);
  }
}

// The server delays by 5 s and the client may wait 300 ms. The 3 s bound lies well above the
// limit, for slow machines, yet below the delay, so waiting for the reply would fail the test.
TEST_F(CASTest, SlowServerIsCutOffAtTheExchangeLimit) {
  sim_.SetFault(CMNDSimulator::Fault::Slow, 5s);
  auto start = std::chrono::steady_clock::now();
  CMNDResult result = cas("secret", 300ms).MakeCMNDRequest(BuildCheckOutXML("1"), "StayNotification");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.HTTPCode, 0);
  EXPECT_TRUE(result.Error.starts_with("Failed to get CAS ticket: TGT request failed: ")) << result.Error;
  EXPECT_LT(elapsed, 3s);
  sim_.SetFault(CMNDSimulator::Fault::None);
}

// A Location that is not an absolute address is used as given, so the
// service-ticket request itself cannot be made.
TEST(CASLocation, BarePathFailsTheServiceTicketRequest) {
  common::Response created = common::Response::Text(201, "");
  created.SetHeader("Location", "/cas/v1/tickets/TGT-1");
  FixedReplyServer cas(created);
  CASAuth auth = NewCASAuth("admin", "secret", cas.Base(), {.caFile = CMNDSimulator::TestCAFile()});

  auto tgt = auth.GetTGT();
  ASSERT_TRUE(tgt.has_value()) << tgt.error().message;
  // The login itself succeeds and hands the path on unchanged; the failure shows only in the next
  // step, whose error names the service ticket request.
  EXPECT_EQ(*tgt, "/cas/v1/tickets/TGT-1");
  CMNDResult result = auth.MakeCMNDRequest(BuildCheckOutXML("1"), "StayNotification");
  EXPECT_EQ(result.HTTPCode, 0);
  EXPECT_TRUE(result.Error.starts_with("Failed to get CAS ticket: service ticket request failed: ")) << result.Error;
}

// With no Location header the body is the other place to look, but this one holds only a page
// without an address. A status of 201 is then not enough, and the error names the missing header.
TEST(CASLocation, CreatedWithoutAnyLocationFails) {
  FixedReplyServer cas(common::Response::Text(201, "<html>created</html>"));
  CASAuth auth = NewCASAuth("admin", "secret", cas.Base(), {.caFile = CMNDSimulator::TestCAFile()});
  CMNDResult result = auth.MakeCMNDRequest(BuildCheckOutXML("1"), "StayNotification");
  EXPECT_EQ(result.HTTPCode, 0);
  EXPECT_EQ(result.Error, "Failed to get CAS ticket: no Location header in TGT response");
}

}  // namespace
}  // namespace velmaro::cmndsoap
