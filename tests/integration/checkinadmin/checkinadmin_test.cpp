// The check-in admin in the real velmaro process: stay webhooks relayed through
// the gateway to the simulated CMND over verified TLS, the mapping and activity
// endpoints, and the key guard.
#include <string>
#include <vector>

#include "cmnd_sim.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/json.h"
#include "process_harness.h"

#include <gtest/gtest.h>

namespace velmaro {
namespace {

using common::Json;
using sim::CMNDSimulator;

constexpr const char* kKey = "integration-key";

// GoogleTest builds a new fixture for each test, so each one has its own simulator, data directory
// and process, and no mapping, event or occupied room carries over. Tests act through HTTP on the
// check-in admin and judge the result from three sides: the reply, what the simulator received or
// holds, and the files under the data directory.
class CheckinAdminProcessTest : public ::testing::Test {
 protected:
  // The order matters: the simulator has to be running before its port can go into the config, and
  // the config has to be complete before the process starts with it. The ASSERTs end the setup at
  // the first failure, and GoogleTest then skips the test body.
  void SetUp() override {
    auto started = sim_.Start();
    ASSERT_TRUE(started.has_value()) << started.error().message;
    cfg_ = harness::LoopbackConfig(dir_.Path() + "/data");
    harness::UseCMND(cfg_, sim_.Port(), CMNDSimulator::TestCAFile(), "admin", "secret");
    cfg_["checkin_admin"]["api_key"] = kKey;
    cfg_["checkin_admin"]["debug"] = true;
    port_ = harness::ListenPort(cfg_, "checkin_admin");
    proc_ = harness::VelmaroProcess::Start(cfg_);
    ASSERT_TRUE(proc_->WaitForStdout(
        {"[checkin-admin] Starting on 127.0.0.1:" + std::to_string(port_), "[checkin-admin] Debug mode enabled"}))
        << proc_->Stderr();
    // The "Starting on" line does not prove that the port accepts connections: it is printed even
    // when the address is already taken, as TakenListenAddressEndsTheProcessWithStatusOne shows.
    // Hence the wait on the port itself, and on the gateway's too, because stays pass through it
    // on their way to CMND.
    ASSERT_TRUE(harness::WaitForPort(port_));
    ASSERT_TRUE(harness::WaitForPort(harness::ListenPort(cfg_, "cmnd_soap")));
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  struct Reply {
    long status = 0;
    Json body;
    std::string text;
  };
  // Any method other than "GET" is sent as a POST, and a GET ignores `body`. An empty `key` leaves
  // the X-API-Key header out altogether, which is how the guard test asks without a key. A null
  // `body` is posted as the JSON text null.
  Reply send(const std::string& method, const std::string& path, const Json& body = nullptr,
             const std::string& key = kKey) {
    common::Headers headers;
    if (!key.empty()) headers.emplace_back("X-API-Key", key);
    auto reply = method == "GET" ? client_.Get(url(path), headers)
                                 : client_.Post(url(path), "application/json", body.dump(), headers);
    // The message is streamed only when the expectation fails, so error() is not read from a reply
    // that holds a value. The failure is not fatal; the caller then gets status 0 and a null body,
    // which its own checks report as well.
    EXPECT_TRUE(reply.has_value()) << reply.error().message;
    if (!reply) return {};
    // A body that is not JSON, such as the HTML page, becomes a null `body` instead of an error;
    // `text` keeps the raw reply for exact comparisons and failure messages.
    return {reply->status, common::ParseJSON(reply->body).value_or(Json()), reply->body};
  }
  Reply post(const std::string& path, const Json& body) { return send("POST", path, body); }
  Reply get(const std::string& path) { return send("GET", path); }

  // The last stay notification CMND received.
  std::string lastDocument() const {
    // With nothing received this gives an empty string, so a search for a name fails as an
    // expectation instead of calling back() on an empty list. A check that some text is absent
    // would pass on it, so pair such a check with one for text that must be there.
    auto docs = sim_.Documents();
    return docs.empty() ? std::string() : docs.back().body;
  }

  // Members are destroyed in reverse order, so `proc_` goes before the simulator it talks to and
  // the directory it writes its data in. Keep it declared after both.
  harness::TempDir dir_;
  CMNDSimulator sim_;
  Json cfg_;
  int port_ = 0;
  std::unique_ptr<harness::VelmaroProcess> proc_;
  common::HttpClient client_;
};

TEST_F(CheckinAdminProcessTest, StayWebhooksReachTheTVPlatform) {
  ASSERT_EQ(post("/api/mappings", {{"mews_room", "101"}, {"cmnd_room", "1101"}}).status, 200);

  auto in =
      post("/webhook/checkin",
           {{"mews_room", "101"}, {"guest_name", "Anna Berg"}, {"language", "de-DE"}, {"reservation_id", "R-17"}});
  ASSERT_EQ(in.status, 200) << in.text;
  // The webhook names only Mews room 101; 1101 can come only from the mapping posted above.
  EXPECT_EQ(in.body["cmnd_room"], "1101");
  EXPECT_TRUE(sim_.IsOccupied("1101"));
  EXPECT_NE(lastDocument().find("Berg"), std::string::npos) << lastDocument();
  EXPECT_NE(lastDocument().find("1101"), std::string::npos);

  auto event = get("/api/activity/" + in.body["event_id"].get<std::string>());
  EXPECT_EQ(event.body["status"], "success");
  EXPECT_EQ(event.body["cmnd_response"]["success"], true);

  // This check-out names no reservation and still clears the room, although the check-in gave
  // R-17. Only a check-out that names a different reservation is left alone, as the next test
  // shows.
  auto out = post("/webhook/checkout", {{"mews_room", "101"}});
  ASSERT_EQ(out.status, 200) << out.text;
  EXPECT_FALSE(sim_.IsOccupied("1101"));

  // The log on disk holds both, newest first.
  auto file = common::ReadFile(dir_.Path() + "/data/activity.json");
  ASSERT_TRUE(file.has_value());
  Json events = common::ParseJSON(*file).value_or(Json())["events"];
  // An ASSERT, because the lines below index both entries. Adding the mapping leaves no event, so
  // the two stays are all there is.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "checkout");
  EXPECT_EQ(events[1]["type"], "checkin");
}

// A check-out that arrives after the next guest checked in (a re-sent or
// caught-up webhook) must not blank that guest's TV.
TEST_F(CheckinAdminProcessTest, ALateCheckoutLeavesTheNextGuestsRoomAlone) {
  ASSERT_EQ(post("/api/mappings", {{"mews_room", "101"}, {"cmnd_room", "1101"}}).status, 200);
  auto in = post("/webhook/checkin", {{"mews_room", "101"}, {"guest_name", "Bo"}, {"reservation_id", "R-17"}});
  ASSERT_EQ(in.status, 200) << in.text;
  // Drops the check-in's own document, so that the empty list checked below proves the late
  // check-out sent nothing.
  sim_.ClearDocuments();

  auto late = post("/webhook/checkout", {{"mews_room", "101"}, {"reservation_id", "R-16"}});
  ASSERT_EQ(late.status, 200) << late.text;
  EXPECT_EQ(late.body["status"], "success");
  EXPECT_EQ(late.body["left_alone"], true);
  EXPECT_TRUE(sim_.IsOccupied("1101"));
  EXPECT_TRUE(sim_.Documents().empty()) << "CMND is not asked";
  EXPECT_TRUE(proc_->WaitForStderr(
      {"[cmnd-soap] Check-out of reservation R-16 left room 1101 alone: it holds reservation R-17"}))
      << proc_->Stderr();
  auto event = get("/api/activity/" + late.body["event_id"].get<std::string>());
  // Leaving the room alone counts as success, yet the event's `error` field carries the
  // explanation. Code that reads events must judge by `status`, not by whether `error` is filled.
  EXPECT_EQ(event.body["status"], "success");
  EXPECT_EQ(event.body["error"], "Check-out of reservation R-16 left room 1101 alone: it holds another reservation");

  auto out = post("/webhook/checkout", {{"mews_room", "101"}, {"reservation_id", "R-17"}});
  ASSERT_EQ(out.status, 200) << out.text;
  // The key is absent after an ordinary check-out, not present as false.
  EXPECT_FALSE(out.body.contains("left_alone"));
  EXPECT_FALSE(sim_.IsOccupied("1101"));
}

TEST_F(CheckinAdminProcessTest, OccupiedRoomsAreClearedBeforeTheCheckin) {
  ASSERT_EQ(post("/api/mappings", {{"mews_room", "102"}, {"cmnd_room", "1102"}}).status, 200);
  // Occupied in the simulator only: the process has relayed no stay for this room, so the check-in
  // cannot count on its own records to learn that somebody is in it.
  sim_.SetOccupied("1102", true);
  auto in = post("/webhook/checkin", {{"mews_room", "102"}, {"guest_name", "Carl"}});
  EXPECT_EQ(in.status, 200) << in.text;
  EXPECT_TRUE(sim_.IsOccupied("1102"));

  // A manual check-in sends no check-out first: CMND refuses the occupied room
  // and the client's own retry clears it and checks in again.
  sim_.ClearDocuments();
  auto manual = post("/api/manual/checkin", {{"cmnd_room", "1102"}, {"guest_name", "Dana"}});
  EXPECT_EQ(manual.body["status"], "success") << manual.text;
  EXPECT_EQ(sim_.Documents().size(), 3u) << "check-in refused, check-out, check-in";
  EXPECT_NE(lastDocument().find("Dana"), std::string::npos);
}

TEST_F(CheckinAdminProcessTest, UnmappedRoomIsRefusedThenRetriedOnceMapped) {
  auto refused = post("/webhook/checkin", {{"mews_room", "201"}, {"guest_name", "Eve"}});
  ASSERT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body["error"], "No mapping found for Mews room 201");
  EXPECT_TRUE(sim_.Documents().empty()) << "the gateway is not contacted";

  // The refused webhook is still recorded as an event, and its id is what makes the retry
  // possible. The conversion to a string throws if the reply has no id.
  const std::string id = refused.body["event_id"];
  ASSERT_EQ(post("/api/mappings", {{"mews_room", "201"}, {"cmnd_room", "2201"}}).status, 200);
  // The retry looks the room up again instead of reusing the first outcome: 201 had no mapping
  // when the event was made, and the stay now reaches 2201.
  auto retried = post("/api/activity/" + id + "/retry", nullptr);
  EXPECT_EQ(retried.status, 200);
  EXPECT_EQ(retried.body["status"], "success") << retried.text;
  EXPECT_TRUE(sim_.IsOccupied("2201"));
  EXPECT_NE(lastDocument().find("Eve"), std::string::npos);

  auto event = get("/api/activity/" + id);
  EXPECT_EQ(event.body["status"], "success");
  // The retry changes the event's status and sets `updated_at`, but `cmnd_room` stays null as
  // first recorded, even though the guest is now in 2201.
  EXPECT_TRUE(event.body["cmnd_room"].is_null());
  EXPECT_TRUE(event.body["updated_at"].is_string());
}

// A retry sends the stay as it came: a woman's failed check-in, retried,
// once reached CMND without her sex and greeted her as "Mr.".
TEST_F(CheckinAdminProcessTest, RetriedCheckinGreetsTheGuestAsFirstSent) {
  ASSERT_EQ(post("/api/mappings", {{"mews_room", "103"}, {"cmnd_room", "1103"}}).status, 200);
  sim_.SetFault(CMNDSimulator::Fault::Status500);
  auto failed = post("/webhook/checkin", {{"mews_room", "103"},
                                          {"guest_name", "Fay Lund"},
                                          {"sex", "Female"},
                                          {"language", "sv-SE"},
                                          {"reservation_id", "R-30"}});
  const std::string id = failed.body.value("event_id", "");
  ASSERT_EQ(get("/api/activity/" + id).body["status"], "failed") << failed.text;

  // The fault has to be lifted before the retry, and the documents are cleared so that
  // lastDocument() can only return what the retry sent.
  sim_.SetFault(CMNDSimulator::Fault::None);
  sim_.ClearDocuments();
  auto retried = post("/api/activity/" + id + "/retry", nullptr);
  EXPECT_EQ(retried.body["status"], "success") << retried.text;
  const std::string document = lastDocument();
  EXPECT_NE(document.find("Ms."), std::string::npos) << document;
  // This would also hold for an empty document; the checks for "Ms.", the name and the reservation
  // around it rule that out.
  EXPECT_EQ(document.find("Mr."), std::string::npos) << document;
  EXPECT_NE(document.find("Fay Lund"), std::string::npos) << document;
  EXPECT_NE(document.find("R-30"), std::string::npos) << document;
}

TEST_F(CheckinAdminProcessTest, ManualActionsAndGatewayStatus) {
  // Manual actions take the CMND room itself, so this test posts no mapping.
  auto in = post("/api/manual/checkin", {{"cmnd_room", "3301"}});
  EXPECT_EQ(in.body["status"], "success") << in.text;
  EXPECT_TRUE(sim_.IsOccupied("3301"));
  auto out = post("/api/manual/checkout", {{"cmnd_room", "3301"}});
  EXPECT_EQ(out.body["status"], "success") << out.text;
  EXPECT_FALSE(sim_.IsOccupied("3301"));
  // Checking out a free room: CMND refuses, the action still answers 200.
  auto again = post("/api/manual/checkout", {{"cmnd_room", "3301"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["status"], "failed");
  EXPECT_TRUE(again.body["error"].is_string());

  auto status = get("/api/status");
  EXPECT_EQ(status.body["cmnd"]["connected"], true) << status.text;
  // Three events: the check-in, the check-out and the refused second check-out, which is the one
  // failure. The status request adds none.
  EXPECT_EQ(status.body["activity"]["total"], 3);
  EXPECT_EQ(status.body["activity"]["failed"], 1);
}

TEST_F(CheckinAdminProcessTest, ImportExportRoundTripThroughTheFile) {
  // One entry with string rooms, one with numeric rooms and one that is not an object. The last is
  // skipped silently: it is neither counted in `imported` nor listed in `errors`.
  Json items = Json::array({{{"mews_room", "101"}, {"cmnd_room", "1101"}, {"description", "sea <view>"}},
                            {{"mews_room", 102}, {"cmnd_room", 1102}},
                            "junk"});
  auto imported = post("/api/mappings/import", {{"mappings", items}});
  EXPECT_EQ(imported.body, (Json{{"status", "success"}, {"imported", 2}, {"errors", Json::array()}}));

  auto exported = get("/api/mappings/export");
  ASSERT_EQ(exported.status, 200);
  auto file = common::ReadFile(dir_.Path() + "/data/room_mappings.json");
  ASSERT_TRUE(file.has_value());
  EXPECT_NE(file->find("sea \\u003cview\\u003e"), std::string::npos) << *file;

  // With `overwrite`, an empty list removes every mapping. The export above has to be taken first,
  // since the restore below is built from it.
  auto emptied = post("/api/mappings/import", {{"mappings", Json::array()}, {"overwrite", true}});
  EXPECT_EQ(emptied.body["imported"], 0);
  EXPECT_EQ(get("/api/mappings").body["count"], 0);

  auto restored = post("/api/mappings/import", {{"mappings", exported.body["mappings"]}});
  EXPECT_EQ(restored.body["imported"], 2);
  EXPECT_EQ(get("/api/mappings/101").body,
            (Json{{"mews_room", "101"}, {"cmnd_room", "1101"}, {"description", "sea <view>"}}));
  // The room was imported as the number 1102 and comes back as a string, so numeric rooms are
  // normalised on the way in.
  EXPECT_EQ(get("/api/mappings/102").body["cmnd_room"], "1102");
}

TEST_F(CheckinAdminProcessTest, GuardAndOpenRoutes) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string key;
    long status;
  };
  // The wrong key differs from the real one only in its last character, so a comparison of length
  // or of a prefix would let it through. The last three rows send no key: the health route and the
  // page are open, and an unknown path gets 404, not 401.
  const Case kCases[] = {
      {"no key", "GET", "/api/status", "", 401},
      {"wrong key", "POST", "/webhook/checkin", "integration-kez", 401},
      {"health", "GET", "/health", "", 200},
      {"page", "GET", "/", "", 200},
      {"unknown path", "GET", "/api/nothing", "", 404},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto reply = send(c.method, c.path, Json::object(), c.key);
    EXPECT_EQ(reply.status, c.status) << reply.text;
    if (c.status == 401) {
      EXPECT_EQ(reply.text, "{\"error\":\"Invalid or missing API key\"}\n");
    }
  }
  EXPECT_TRUE(sim_.Documents().empty());
}

// Uses no fixture, because SetUp there requires a process that comes up and listens.
TEST(CheckinAdminStartTest, TakenListenAddressEndsTheProcessWithStatusOne) {
  harness::TempDir dir;
  Json cfg = harness::LoopbackConfig(dir.Path() + "/data");
  const int port = harness::ListenPort(cfg, "checkin_admin");
  // Listening is enough to hold the port, so Serve() is never called. The object must stay in
  // scope until the process has exited, or the address could become free again.
  common::HttpServer squatter([](const common::Request&) { return common::Response::NotFound(); });
  ASSERT_TRUE(squatter.Listen("127.0.0.1:" + std::to_string(port)).has_value());

  auto proc = harness::VelmaroProcess::Start(cfg);
  auto status = proc->WaitExit();
  ASSERT_TRUE(status.has_value()) << "the process kept running";
  EXPECT_EQ(*status, 1);
  // The line is printed before the listen attempt fails, so its presence in the output does not
  // mean that the service came up.
  EXPECT_NE(proc->Stdout().find("[checkin-admin] Starting on 127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_FALSE(proc->Stderr().empty());
}

}  // namespace
}  // namespace velmaro
