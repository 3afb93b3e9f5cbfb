// Every peer of the process in turn fails in every way a peer fails: CMND
// (for the gateway), Mews (for the connector) and the check-in admin (for the
// connector's forwards, through a relay in front of the real one). While it
// fails, every service keeps answering; the failure ends as the code defines
// for that peer; no data file is damaged; and once the peer is back, one run
// makes everything right.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "admin_relay.h"
#include "mewsconn_process.h"
#include "tls_serving.h"

#include <gtest/gtest.h>

namespace velmaro {
namespace {

using namespace std::chrono_literals;
using common::Json;
using sim::CMNDSimulator;
using sim::MewsSimulator;
using testing::AdminRelay;

class PeerFaultsTest : public testing::MewsconnProcessTest {
 protected:
  // Webhooks stay off: each step is one reconciliation the test asks for.
  void start(const std::function<void(Json&)>& edit = {}) {
    startVelmaro(0, edit);
    mews_.SetWebhookTarget("", "");
  }

  std::string base(const char* section) const {
    return "http://127.0.0.1:" + std::to_string(harness::ListenPort(cfg_, section));
  }

  common::HttpReply call(const std::string& method, const std::string& url, const common::Headers& headers = {},
                         const Json& body = nullptr) {
    auto reply = method == "GET" ? client_.Get(url, headers)
                                 : client_.Post(url, "application/json", common::WriteJSON(body), headers);
    EXPECT_TRUE(reply.has_value()) << method << " " << url << ": " << reply.error().message;
    return reply.value_or(common::HttpReply{});
  }
  static Json json(const common::HttpReply& reply) { return common::ParseJSON(reply.body).value_or(Json()); }

  // Every service answers its health (the gateway has none: its page and its
  // metrics) and one route of its own that needs no peer.
  void expectServing(const std::string& when) {
    SCOPED_TRACE("serving " + when);
    const common::Headers admin{{"X-API-Key", testing::kAdminKey}};
    struct Probe {
      std::string url;
      common::Headers headers;
      std::string says;
    } const kProbes[] = {
        {base("cmnd_soap") + "/", {}, "<html"},
        {base("cmnd_soap") + "/metrics", {}, "velmaro_cmnd_requests_total"},
        {base("checkin_admin") + "/health", {}, "healthy"},
        {base("checkin_admin") + "/api/mappings", admin, "{"},
        {base("mewsconn") + "/health", {}, "healthy"},
        {base("mewsconn") + "/metrics", {}, "velmaro_http_requests_total"},
    };
    for (const auto& probe : kProbes) {
      auto reply = call("GET", probe.url, probe.headers);
      EXPECT_EQ(reply.status, 200) << probe.url << ": " << reply.body;
      EXPECT_NE(reply.body.find(probe.says), std::string::npos) << probe.url << ": " << reply.body;
    }
  }

  // Every data file is whole JSON.
  void expectDataFilesParse() {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path() + "/data")) {
      if (entry.path().extension() != ".json") continue;
      ++files;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_TRUE(common::ParseJSON(text.str()).has_value()) << entry.path() << ":\n" << text.str();
    }
    EXPECT_GT(files, 0);
  }

  std::string dataFile(const std::string& name) const {
    std::ifstream in(dir_.Path() + "/data/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The gateway's record of a room: occupied, and by which reservation.
  Json gatewayRoom(const std::string& room) {
    auto reply = call("POST", base("cmnd_soap") + "/cmnd-room-status.php", {},
                      Json{{"action", "get_all_rooms"}, {"rooms", Json::array({room})}});
    Json rooms = json(reply);
    return rooms.is_array() && rooms.size() == 1 ? rooms[0] : Json::object();
  }

  // The board's run of a reconciliation, with its time.
  struct Run {
    common::HttpReply reply;
    std::chrono::steady_clock::duration took{};
  };
  Run reconcile() {
    const auto started = std::chrono::steady_clock::now();
    Run run{roomStatus(), {}};
    run.took = std::chrono::steady_clock::now() - started;
    return run;
  }
  // Runs `work` on another thread and checks that every service answers
  // while it is under way.
  template <typename T>
  T whileServing(const std::string& when, std::function<T()> work) {
    auto pending = std::async(std::launch::async, std::move(work));
    expectServing(when);
    return pending.get();
  }

  // Lines of the process's log that hold `text`.
  int logged(const std::string& text) const {
    std::istringstream log(proc_->Stderr());
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line.find(text) != std::string::npos;
    return n;
  }

  std::unique_ptr<AdminRelay> relay_;
};

// --- CMND, for the gateway ------------------------------------------------

// A stay the gateway could not pass on fails with CMND's reason: the action's
// reply says so, the check-in admin's event is failed, and nothing is
// recorded as told. Once CMND answers, the same action and a retry of the
// event put the guest on the TV.
TEST_F(PeerFaultsTest, CMNDFailures) {
  using Fault = CMNDSimulator::Fault;
  struct Row {
    const char* name;
    std::function<void(CMNDSimulator&)> fail;
    std::string error;  // the reply's error starts so
    std::string cause;  // and names this
    int httpCode = 0;   // CMND's status as the reply gives it (0: no answer to judge)
  };
  const std::vector<Row> kRows = {
      {"down", [](CMNDSimulator& s) { s.SetFault(Fault::RefuseConnections); },
       "Failed to get CAS ticket: TGT request failed: ", "onnect"},
      {"slower than the exchange limit", [](CMNDSimulator& s) { s.SetFault(Fault::Slow, 11s); },
       "Failed to get CAS ticket: TGT request failed: ", "timed out"},
      {"answers 500", [](CMNDSimulator& s) { s.SetFault(Fault::Status500); },
       "Failed to get CAS ticket: TGT request returned 500", ""},
      {"answers garbage", [](CMNDSimulator& s) { s.SetFault(Fault::Garbage); },
       "Failed to get CAS ticket: TGT request returned 200", ""},
      {"answers 429", [](CMNDSimulator& s) { s.SetFault(Fault::RateLimited); },
       "Failed to get CAS ticket: TGT request returned 429", ""},
      {"certificate for another host", [](CMNDSimulator& s) { s.SetFault(Fault::WrongHostCert); },
       "Failed to get CAS ticket: TGT request failed: ", "'127.0.0.1'"},
      {"answers the stay with 500 after the login",
       [](CMNDSimulator& s) {
         s.SetSoapAnswer(CMNDSimulator::Answer{500, "<html>Internal Server Error</html>"});
       },
       "", "", 500},
  };
  start();
  const common::Headers adminKey{{"X-API-Key", testing::kAdminKey}};
  int n = 0;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const std::string direct = std::to_string(300 + 2 * n);   // the gateway's action
    const std::string relayed = std::to_string(301 + 2 * n);  // a stay through the check-in admin
    const std::string guest = "Gina Row" + std::to_string(n++);
    const Json action{{"action", "checkin"}, {"room", direct}, {"guest", guest}, {"reservation_id", "R" + direct}};
    const Json stay{{"mews_room", relayed}, {"guest_name", guest}, {"reservation_id", "R" + relayed}};
    const std::size_t before = mark();

    row.fail(cmnd_);
    auto pending = std::async(std::launch::async, [&] {
      return std::pair{call("POST", base("cmnd_soap") + "/cmnd-api.php", {}, action),
                       call("POST", base("checkin_admin") + "/webhook/checkin", adminKey, stay)};
    });
    expectServing("while CMND " + std::string(row.name));
    const auto [gateway, admin] = pending.get();

    // The gateway's reply: a failure with CMND's reason.
    const Json reply = json(gateway);
    EXPECT_EQ(gateway.status, 200);
    EXPECT_EQ(reply.value("success", true), false) << reply;
    EXPECT_EQ(reply["http_code"], row.httpCode) << reply;
    if (row.error.empty()) {
      EXPECT_TRUE(reply["error"].is_null()) << reply;
    } else {
      ASSERT_TRUE(reply["error"].is_string()) << reply;
      const auto error = reply["error"].get<std::string>();
      EXPECT_TRUE(error.starts_with(row.error)) << error;
      EXPECT_NE(error.find(row.cause), std::string::npos) << error;
    }
    // The check-in admin's: 502 and a failed event with the same reason.
    const Json relayedReply = json(admin);
    EXPECT_EQ(admin.status, 502) << admin.body;
    EXPECT_EQ(relayedReply.value("status", ""), "failed") << relayedReply;
    if (!row.error.empty()) {
      EXPECT_TRUE(relayedReply.value("error", "").starts_with(row.error)) << relayedReply;
    }
    const std::string eventID = relayedReply.value("event_id", "");
    ASSERT_FALSE(eventID.empty()) << relayedReply;
    // Nothing counts as told: CMND holds neither guest, the gateway records neither.
    EXPECT_FALSE(cmnd_.IsOccupied(direct));
    EXPECT_FALSE(cmnd_.IsOccupied(relayed));
    EXPECT_EQ(gatewayRoom(direct).value("occupied", false), false);
    EXPECT_EQ(gatewayRoom(relayed).value("occupied", false), false);
    if (row.httpCode == 0) {
      EXPECT_EQ(since(before), std::vector<std::string>{});
    }
    expectDataFilesParse();

    cmnd_.SetFault(Fault::None);
    cmnd_.SetSoapAnswer(std::nullopt);
    expectServing("after CMND " + std::string(row.name));
    // The same action now works; so does a retry of the failed event.
    const Json again = json(call("POST", base("cmnd_soap") + "/cmnd-api.php", {}, action));
    EXPECT_EQ(again.value("success", false), true) << again;
    const Json retried = json(call("POST", base("checkin_admin") + "/api/activity/" + eventID + "/retry", adminKey));
    EXPECT_EQ(retried.value("status", ""), "success") << retried;
    const Json event = json(call("GET", base("checkin_admin") + "/api/activity/" + eventID, adminKey));
    EXPECT_EQ(event.value("status", ""), "success") << event;
    EXPECT_TRUE(cmnd_.IsOccupied(direct));
    EXPECT_TRUE(cmnd_.IsOccupied(relayed));
    EXPECT_TRUE(tvGreets(direct, "Row")) << direct;
    EXPECT_TRUE(tvGreets(relayed, "Row")) << relayed;
    EXPECT_EQ(gatewayRoom(relayed).value("reservation_id", ""), "R" + relayed);
    expectDataFilesParse();
  }
}

// --- Mews, for the connector ----------------------------------------------

// A reconciliation that cannot read Mews fails, says why, and changes no TV:
// no guest is checked out because Mews did not answer. The first one after
// Mews is back makes CMND show exactly who Mews shows checked in. A 429 with
// Retry-After is waited out and asked again within the same run.
TEST_F(PeerFaultsTest, MewsFailures) {
  using Fault = MewsSimulator::Fault;
  struct Row {
    const char* name;
    std::function<void(MewsSimulator&)> fail;
    std::function<void(MewsSimulator&)> heal;
    std::string error;  // the board's error names this; empty: the run succeeds
  };
  const uint16_t port = mews_.Port();
  auto restart = [port](MewsSimulator& s, const std::string& cert, const std::string& key) {
    s.Stop();
    ASSERT_TRUE(s.UseCertificate(cert, key));
    ASSERT_TRUE(s.Start("127.0.0.1", port).has_value());
  };
  auto clear = [](MewsSimulator& s) { s.ClearFaults(); };
  const std::vector<Row> kRows = {
      {"down", [](MewsSimulator& s) { s.Stop(); },
       [port](MewsSimulator& s) { ASSERT_TRUE(s.Start("127.0.0.1", port).has_value()); }, "http request: "},
      {"slower than the exchange limit", [](MewsSimulator& s) { s.AddFault({.fault = Fault::Slow, .delay = 31s}); },
       clear, "http request: timeout: "},
      {"answers 500", [](MewsSimulator& s) { s.AddFault({.fault = Fault::Status500}); }, clear, "mews API error 500"},
      {"answers garbage", [](MewsSimulator& s) { s.AddFault({.fault = Fault::Garbage}); }, clear,
       "unmarshal response: invalid JSON"},
      {"answers 429 with Retry-After (twice)",
       [](MewsSimulator& s) { s.AddFault({.fault = Fault::RateLimited, .retryAfterSeconds = 1, .count = 2}); }, clear,
       ""},
      {"restarted with a certificate for another host",
       [&](MewsSimulator& s) { restart(s, sim::FixturePath("wrong-host.pem"), sim::FixturePath("wrong-host.key")); },
       [&](MewsSimulator& s) { restart(s, "", ""); }, "'127.0.0.1'"},
  };

  start();
  // Room name -> its Mews id; room -> the reservation checked in there.
  std::map<std::string, std::string> roomID;
  for (int r = 101; r <= 110; ++r) roomID[std::to_string(r)] = mews_.AddRoom(std::to_string(r));
  std::map<std::string, std::pair<std::string, std::string>> inHouse;  // room -> reservation, last name
  auto arrive = [&](const std::string& room, const std::string& last) {
    inHouse[room] = {stay(roomID[room], guest("Mia", last, "en-GB"), true), last};
  };
  auto expectConverged = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (const auto& [room, id] : roomID) {
      const bool occupied = inHouse.contains(room);
      EXPECT_EQ(cmnd_.IsOccupied(room), occupied) << "room " << room;
      if (occupied) {
        EXPECT_TRUE(tvGreets(room, inHouse[room].second)) << "room " << room;
      }
    }
  };
  arrive("101", "Alpha");
  arrive("102", "Beta");
  ASSERT_EQ(reconcile().reply.status, 200);
  expectConverged("at the start");

  int next = 103;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    // Mews changes while nobody looks: one guest arrives, the earliest leaves.
    const std::string room = std::to_string(next++);
    arrive(room, std::string("Row") + room);
    const auto leaving = inHouse.begin();
    ASSERT_TRUE(mews_.CheckOut(leaving->second.first).has_value());
    const auto shown = tvState();
    const std::size_t before = mark();
    inHouse.erase(leaving);

    row.fail(mews_);
    const Run run = whileServing<Run>("while Mews " + std::string(row.name), [&] { return reconcile(); });
    if (row.error.empty()) {
      // Waited out and asked again: this very run converges.
      EXPECT_EQ(run.reply.status, 200) << run.reply.body;
      EXPECT_GE(run.took, 2s);
      expectConverged("after a run through the rate limit");
    } else {
      EXPECT_EQ(run.reply.status, 500) << run.reply.body;
      EXPECT_NE(json(run.reply).value("error", "").find(row.error), std::string::npos) << run.reply.body;
      // Nothing was told to any TV: the departed guest is still greeted.
      EXPECT_EQ(since(before), std::vector<std::string>{});
      EXPECT_EQ(tvState(), shown);
    }
    expectDataFilesParse();

    row.heal(mews_);
    expectServing("after Mews " + std::string(row.name));
    ASSERT_EQ(reconcile().reply.status, 200);
    expectConverged("after one run with Mews back");
    expectDataFilesParse();
  }
}

// --- the check-in admin, for the connector's forwards ----------------------

// A forward the check-in admin did not take (a 200 that is not its answer
// included) is not recorded as delivered and is sent again by the next run; one the connector gave up on while the
// admin still carried it out is found on its TV. Once the admin answers, one
// run leaves the TV greeting the guest, and the run after forwards nothing.
TEST_F(PeerFaultsTest, CheckinAdminFailures) {
  using Mode = AdminRelay::Mode;
  struct Row {
    const char* name;
    Mode mode;
    std::string logged;  // the connector's log line for the forward
  };
  const std::vector<Row> kRows = {
      {"down", Mode::Down, "[mewsconn] Failed to forward check-in to CMND admin: "},
      {"slower than the forward limit", Mode::Slow, "[mewsconn] Failed to forward check-in to CMND admin: "},
      {"answers 500", Mode::Status500, "[mewsconn] Check-in forward failed: 500 - Internal Server Error"},
      {"answers 429", Mode::RateLimited, "[mewsconn] Check-in forward failed: 429 - Too Many Requests"},
      // A page that is not the admin's answer: nothing was relayed, so
      // nothing counts as delivered.
      {"answers 200 with garbage", Mode::Garbage, "[mewsconn] Check-in forward failed: 200 - <html>"},
  };
  start([&](Json& cfg) {
    relay_ = std::make_unique<AdminRelay>("http://" + cfg["checkin_admin"]["listen"].get<std::string>());
    cfg["mewsconn"]["checkin_admin_address"] = relay_->Address();
  });

  int next = 201;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const std::string room = std::to_string(next++);
    const std::string last = "Row" + room;
    const std::string reservation = stay(mews_.AddRoom(room), guest("Ola", last, "de-DE"), true);
    const int received = relay_->Received();
    const int seen = logged(row.logged);

    relay_->SetMode(row.mode);
    const Run run = whileServing<Run>("while the check-in admin " + std::string(row.name), [&] { return reconcile(); });
    // The run itself succeeds: Mews was read; the forward is what failed.
    EXPECT_EQ(run.reply.status, 200) << run.reply.body;
    EXPECT_EQ(logged(row.logged), seen + 1) << proc_->Stderr();
    EXPECT_EQ(relay_->Received() - received, row.mode == Mode::Down ? 0 : 1);
    EXPECT_EQ(dataFile("synced_state.json").find(reservation), std::string::npos) << "recorded as delivered";
    // A slow admin finishes what it was given after the connector gave up.
    ASSERT_TRUE(eventually([&] { return relay_->InFlight() == 0; }, 15s));
    EXPECT_EQ(cmnd_.IsOccupied(room), row.mode == Mode::Slow);
    expectDataFilesParse();

    relay_->SetMode(Mode::Relay);
    expectServing("after the check-in admin " + std::string(row.name));
    ASSERT_EQ(reconcile().reply.status, 200);
    EXPECT_TRUE(cmnd_.IsOccupied(room));
    EXPECT_TRUE(tvGreets(room, last));
    EXPECT_NE(dataFile("synced_state.json").find(reservation), std::string::npos);
    // Converged: the next run has nothing to forward.
    const int settled = relay_->Received();
    ASSERT_EQ(reconcile().reply.status, 200);
    EXPECT_EQ(relay_->Received(), settled);
    expectDataFilesParse();
  }
}

}  // namespace
}  // namespace velmaro
