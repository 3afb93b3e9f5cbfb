// Room overview and probing in-process: router -> CAS -> check-out at the
// simulated CMND -> room state file.
#include "cmndsoap/room_status.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "cmnd_sim.h"
#include "cmndsoap/replies.h"
#include "cmndsoap/room_state.h"
#include "cmndsoap/server.h"
#include "common/files.h"
#include "common/json.h"
#include "config/config.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace velmaro::cmndsoap {
namespace {

using namespace std::chrono_literals;
using sim::CMNDSimulator;

TEST(ClassifyProbe, SubstringTestsInOrder) {
  struct Case {
    const char* name;
    const char* body;
    ProbeOutcome outcome;
    const char* error;
  };
  // The success marker is tested first, then the exact lower-case text "not found" anywhere in the
  // body, then the first plain Error element. When none of them gives a reason, the caller's
  // fallback becomes the error. Moving the second test ahead of the first would turn the second
  // row into Vacant and hide a check-out that took place.
  const Case kCases[] = {
      {"success", "<ns2:Success/>", ProbeOutcome::CheckedOut, ""},
      {"success wins over not found", "<ns2:Success/><Error>Room 1 not found</Error>", ProbeOutcome::CheckedOut, ""},
      {"not found anywhere", "<Errors><Error>Room 1 not found</Error></Errors>", ProbeOutcome::Vacant, ""},
      {"case matters", "<Error>Room 1 Not Found</Error>", ProbeOutcome::Failed, "Room 1 Not Found"},
      {"first error element", "<Error>busy</Error><Error>later</Error>", ProbeOutcome::Failed, "busy"},
      {"prefixed error is not read", "<ns2:Error>busy</ns2:Error>", ProbeOutcome::Failed, "fallback"},
      {"empty error element", "<Error></Error>", ProbeOutcome::Failed, "fallback"},
      {"SOAP fault", "<soap:Fault><faultstring>down</faultstring></soap:Fault>", ProbeOutcome::Failed, "fallback"},
      {"no answer", "", ProbeOutcome::Failed, "fallback"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Probe probe = ClassifyProbe(c.body, "fallback");
    EXPECT_EQ(probe.outcome, c.outcome);
    EXPECT_EQ(probe.error, c.error);
  }
}

// Joins a simulated CMND, a configuration pointing at it and a router built from that
// configuration, all in one process. Members are destroyed in reverse order, so the router goes
// before the simulator and the directory it works with.
class RoomStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator has to run first, because its port goes into the configuration, and the
    // configuration must be complete before NewRouter receives it.
    auto started = sim_.Start();
    ASSERT_TRUE(started.has_value()) << started.error().message;
    cfg_.DataDir = dir_.Path();
    cfg_.CMNDSoap.CMNDIp = "127.0.0.1";
    cfg_.CMNDSoap.CMNDPort = std::to_string(sim_.Port());
    cfg_.CMNDSoap.CMNDUsername = "admin";
    cfg_.CMNDSoap.CMNDPassword = "secret";
    cfg_.CMNDSoap.CMNDCAFile = CMNDSimulator::TestCAFile();
    router_ = NewRouter(cfg_);
  }

  // Hands the request straight to the router without a listening socket. No HTTP parser runs here,
  // so both target and path are filled in by hand.
  common::Response call(const std::string& body, const std::string& method = "POST") {
    common::Request request;
    request.method = method;
    request.target = request.path = "/cmnd-room-status.php";
    request.body = body;
    return router_.Dispatch(request);
  }

  // Checks status 200 and the CORS header on every call, including those whose probe fails: such
  // errors are reported inside the JSON body, not through the HTTP status.
  common::Json status(const common::Json& body) {
    common::Response response = call(body.dump());
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(common::FindHeader(response.headers, "Access-Control-Allow-Origin"), "*");
    // An unreadable reply becomes a JSON string, which cannot equal the objects and arrays the
    // tests expect.
    return common::ParseJSON(response.body).value_or(common::Json("unparsable"));
  }

  testsupport::TempDir dir_;
  CMNDSimulator sim_;
  config::Config cfg_;
  common::Router router_;
};

TEST_F(RoomStatusTest, RepliesWithoutCMND) {
  struct Case {
    const char* name;
    const char* method;
    const char* body;
    const char* reply;
  };
  // Room IDs count only as strings: the number 101 is treated like a missing room, and a list
  // without any string like an empty one. With nothing to do, get_all_rooms answers null while
  // probe_all answers an empty array.
  const Case kCases[] = {
      {"GET without body", "GET", "", R"({"error":"Invalid action"})"},
      {"not an object", "POST", R"(["probe_all"])", R"({"error":"Invalid action"})"},
      {"room as a number", "POST", R"({"action":"probe_room","room":101})", R"({"error":"Room ID required"})"},
      {"overview without rooms", "POST", R"({"action":"get_all_rooms"})", "null"},
      {"overview of an empty list", "POST", R"({"action":"get_all_rooms","rooms":[]})", "null"},
      {"batch without rooms", "POST", R"({"action":"probe_all","rooms":"101"})", "[]"},
      {"batch of no strings", "POST", R"({"action":"probe_all","rooms":[101,null]})", "[]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    common::Response response = call(c.body, c.method);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(common::FindHeader(response.headers, "Content-Type"), "application/json");
    EXPECT_EQ(response.body, std::string(c.reply) + "\n");
  }
  // None of these requests may reach CMND, not even to ask for a ticket.
  EXPECT_TRUE(sim_.Documents().empty());
  EXPECT_EQ(sim_.TGTRequests(), 0);

  common::Response preflight = call("", "OPTIONS");
  EXPECT_EQ(preflight.status, 200);
  // Unlike the JSON replies above, the preflight body is empty, without even the final line feed.
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(common::FindHeader(preflight.headers, "Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_EQ(common::FindHeader(preflight.headers, "Access-Control-Allow-Headers"), "Content-Type");
}

TEST_F(RoomStatusTest, BatchHoldsTheStoreForItsWholeRun) {
  (void)RoomStateStore(cfg_.StateFilePath()).Update("101", true, "Anna", "R1");
  // The simulator has a guest in 101 and none in 102, so the batch meets one successful check-out
  // and one vacant room.
  sim_.SetOccupied("101", true);

  // The first check-out of the batch is held at CMND until released.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  // Only the first document is held, as held stays true and later ones return at once. Waiting
  // gives up the mutex, which lets the test thread set release, and the 10 s limit keeps a failed
  // test from hanging for good.
  sim_.SetDocumentObserver([&](const CMNDSimulator::Document&) {
    std::unique_lock lock(mu);
    if (held) return;
    held = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return release; });
  });

  // The async policy is needed: a deferred task would not start before get(), and held would never
  // become true.
  auto batch = std::async(std::launch::async, [&] {
    return status({{"action", "probe_all"}, {"rooms", {"101", "102"}}});
  });
  {
    std::unique_lock lock(mu);
    // From here on the batch is known to be in the middle of its first check-out, so the overview
    // started next really competes with it.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held; }));
  }
  auto overview = std::async(std::launch::async, [&] {
    return status({{"action", "get_all_rooms"}, {"rooms", {"101"}}});
  });
  // The overview makes no check-out of its own, so only the store held by the batch can keep it
  // waiting here.
  EXPECT_EQ(overview.wait_for(300ms), std::future_status::timeout) << "the overview must wait for the batch";
  {
    // Setting the flag under the mutex keeps the change from slipping in between the observer's
    // test of release and its going to sleep, where the notification would be lost.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();

  common::Json results = batch.get();
  ASSERT_EQ(results.size(), 2u) << results;
  // The guest name is the one stored before the check-out; the record itself is cleared, as the
  // overview shows below.
  EXPECT_EQ(results[0], (common::Json{{"room_id", "101"},
                                      {"was_occupied", true},
                                      {"occupied", false},
                                      {"guest_name", "Anna"},
                                      {"note", "Was occupied - checked out by probe"}}));
  // A vacant room has neither "was_occupied" nor "note", since nothing was checked out.
  EXPECT_EQ(results[1], (common::Json{{"room_id", "102"}, {"occupied", false}, {"guest_name", ""}}));
  // The overview saw the batch's outcome, never the state in between.
  common::Json seen = overview.get();
  EXPECT_EQ(seen[0]["occupied"], false);
  EXPECT_EQ(seen[0]["guest_name"], "");
  EXPECT_EQ(seen[0]["reservation_id"], "");
  EXPECT_TRUE(seen[0]["updated"].is_string());
  // One ticket-granting ticket for the batch, a service ticket per room.
  EXPECT_EQ(sim_.TGTRequests(), 1);
  EXPECT_EQ(sim_.ServiceTicketRequests(), 2);
  // The observer captures mu, cv and the flags by reference, so it is removed before these locals
  // go out of scope.
  sim_.SetDocumentObserver(nullptr);
}

TEST_F(RoomStatusTest, FailedProbesLeaveTheStoreAsItWas) {
  (void)RoomStateStore(cfg_.StateFilePath()).Update("101", true, "Anna", "R1");
  // The raw bytes are compared at the end, so even a rewrite that changed nothing but an "updated"
  // stamp would be noticed.
  std::string before = common::ReadFile(cfg_.StateFilePath()).value();

  sim_.SetFault(CMNDSimulator::Fault::RefuseConnections);
  // With no reply to read, a single probe reports "Unknown response" and a batch reports
  // "Unknown".
  EXPECT_EQ(status({{"action", "probe_room"}, {"room", "101"}}),
            (common::Json{{"room_id", "101"}, {"error", "Unknown response"}}));
  // A failed room does not stop the batch. Each entry repeats what the store knows, so 101 stays
  // occupied by Anna, while 103, which has no record, shows the defaults.
  EXPECT_EQ(status({{"action", "probe_all"}, {"rooms", {"101", "103"}}}),
            (common::Json{
                {{"room_id", "101"}, {"occupied", true}, {"guest_name", "Anna"}, {"error", "Unknown"}},
                {{"room_id", "103"}, {"occupied", false}, {"guest_name", ""}, {"error", "Unknown"}},
            }));
  sim_.SetFault(CMNDSimulator::Fault::None);

  // An HTNG Error element is reported as it reads; a fault has no reason.
  sim_.SetSoapAnswer(CMNDSimulator::Answer{
      200,
      R"(<soap:Envelope><soap:Body><Errors><Error>Room &lt;101&gt; locked</Error></Errors></soap:Body></soap:Envelope>)"});
  EXPECT_EQ(status({{"action", "probe_room"}, {"room", "101"}}),
            (common::Json{{"room_id", "101"}, {"error", "Room &lt;101&gt; locked"}}));
  sim_.SetSoapAnswer(CMNDSimulator::Answer{500, CMNDSimulator::SoapFault("down")});
  // The fault text "down" does not reach the caller, because only an Error element counts as a
  // reason.
  EXPECT_EQ(status({{"action", "probe_all"}, {"rooms", {"101"}}})[0]["error"], "Unknown");

  EXPECT_EQ(common::ReadFile(cfg_.StateFilePath()).value(), before);
}

}  // namespace
}  // namespace velmaro::cmndsoap
