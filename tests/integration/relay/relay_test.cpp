// A hotel group's road, whole: each hotel's Mews simulator posts its webhooks
// to the one relay, which keeps them in NATS JetStream (real nats-server
// processes: one, or three in a cluster); each hotel's velmaro fetches its own
// over verified HTTPS, outbound only, and greets the guest on its CMND
// simulator. Reconciliation is off, so a TV greets a guest only if the
// webhook came through the relay.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmnd_sim.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/json.h"
#include "mews_sim.h"
#include "process_harness.h"
#include "tls_serving.h"

#include <gtest/gtest.h>

namespace velmaro::testing {
namespace {

using namespace std::chrono_literals;
using common::Json;
using harness::TempDir;
using harness::VelmaroProcess;
using sim::CMNDSimulator;
using sim::MewsSimulator;

constexpr const char* kToken = "relay-webhook-token";
const std::string kHotelA = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kHotelB = "9b2e7c1a-2d4f-4b8e-8f1a-6c5d4e3b2a10";
constexpr const char* kKeyA = "key-of-hotel-a";
constexpr const char* kKeyB = "key-of-hotel-b";
// Short waits keep the tests quick: a fetch waits 2 s at the relay, and a
// message whose fetch answer was lost comes again after 3 s.
constexpr int kFetchWaitSeconds = 2;
constexpr int kAckWaitSeconds = 3;

// Polls `done` every 50 ms until it holds or `timeout` passed.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = 15s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One nats-server with JetStream on loopback, alone or a node of a cluster
// whose route ports are `routes`.
class NatsNode {
 public:
  NatsNode(std::string name, int port, int routePort = 0, std::vector<int> routes = {})
      : name_(std::move(name)), port_(port), routePort_(routePort), routes_(std::move(routes)) {}

  void Start() {
    std::vector<std::string> command = {VELMARO_NATS_SERVER,   "-js", "-a",          "127.0.0.1", "-p",
                                        std::to_string(port_), "-sd", store_.Path(), "-n",        name_};
    if (routePort_ != 0) {
      std::string routes;
      for (int p : routes_) routes += (routes.empty() ? "" : ",") + ("nats://127.0.0.1:" + std::to_string(p));
      command.insert(command.end(), {"--cluster_name", "velmaro", "--cluster",
                                     "nats://127.0.0.1:" + std::to_string(routePort_), "--routes", routes});
    }
    proc_ = VelmaroProcess::StartProgram(command);
    ASSERT_TRUE(harness::WaitForPort(port_)) << proc_->Stderr();
  }
  void Kill() { proc_->Kill(); }
  std::string URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string name_;
  int port_;
  int routePort_;
  std::vector<int> routes_;
  TempDir store_;
  std::unique_ptr<VelmaroProcess> proc_;
};

// `velmaro relay` over HTTPS (the test certificate for 127.0.0.1) for the
// two hotels.
class RelayProcess {
 public:
  RelayProcess(const std::vector<std::string>& natsServers, int replicas) : port_(harness::FreeLoopbackPort()) {
    const Json cfg = {
        {"listen", "127.0.0.1:" + std::to_string(port_)},
        {"tls_cert_file", sim::FixturePath("server.pem")},
        {"tls_key_file", sim::FixturePath("server.key")},
        {"webhook_token", kToken},
        {"nats_servers", natsServers},
        {"replicas", replicas},
        {"ack_wait_seconds", kAckWaitSeconds},
        {"hotels",
         {{{"enterprise_id", kHotelA}, {"key", kKeyA}, {"name", "Hotel A"}},
          {{"enterprise_id", kHotelB}, {"key", kKeyB}, {"name", "Hotel B"}}}},
    };
    EXPECT_TRUE(common::WriteFileAtomic(path(), cfg.dump(2), 0600).has_value());
  }

  // Starts it and waits until it can store (the cluster may still be
  // electing its leaders).
  void Start() {
    proc_ = VelmaroProcess::StartWithArgs({"relay", "--config", path()});
    ASSERT_TRUE(proc_->WaitForStdout({"[relay] Starting on"})) << proc_->Stderr();
    ASSERT_TRUE(harness::WaitForPort(port_));
    ASSERT_TRUE(eventually(
        [&] {
          auto r = client_.Get(URL("/ready"));
          return r && r->status == 200;
        },
        30s))
        << proc_->Stderr();
  }
  void Kill() { proc_->Kill(); }
  std::string Log() const { return proc_ ? proc_->Stderr() : ""; }

  std::string URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  common::HttpResult Get(const std::string& path, const std::string& key) {
    return client_.Get(URL(path), {{"X-API-Key", key}});
  }
  common::HttpResult Post(const std::string& path, const std::string& body, const std::string& key = "") {
    return client_.Post(URL(path), "application/json", body, {{"X-API-Key", key}});
  }
  // The value of one series on /metrics ("name{labels}"); -1 when absent.
  double Metric(const std::string& series) {
    auto r = client_.Get(URL("/metrics"));
    if (!r) return -1;
    const auto at = ("\n" + r->body).find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(r->body.substr(at + series.size() + 1));
  }

 private:
  std::string path() const { return dir_.Path() + "/relay.json"; }

  TempDir dir_;
  int port_;
  std::unique_ptr<VelmaroProcess> proc_;
  common::HttpClient client_{common::ClientOptions{.timeout = 30s, .caFile = MewsSimulator::TestCAFile()}};
};

MewsSimulator::Options mewsOf(const std::string& enterprise) {
  MewsSimulator::Options o;
  o.enterpriseId = enterprise;
  return o;
}

// One hotel: its Mews and CMND simulators and its velmaro, which fetches its
// webhooks from the relay.
class Hotel {
 public:
  Hotel(std::string enterprise, std::string key) : key_(std::move(key)), mews_(mewsOf(enterprise)) {
    EXPECT_TRUE(cmnd_.Start().has_value());
    EXPECT_TRUE(mews_.Start().has_value());
  }

  // Mews posts this hotel's webhooks to `relay`.
  void UseRelay(RelayProcess& relay) { mews_.SetWebhookTarget(relay.URL("/webhook/mews"), kToken); }

  void Start(RelayProcess& relay) {
    UseRelay(relay);
    Json cfg = harness::LoopbackConfig(dir_.Path() + "/data");
    harness::UseCMND(cfg, cmnd_.Port(), CMNDSimulator::TestCAFile(), "admin", "secret");
    cfg["checkin_admin"]["api_key"] = "admin-key";
    cfg["checkin_admin"]["fail_on_missing_mapping"] = false;
    cfg["checkin_admin"]["auto_create_mapping"] = true;
    harness::UseMews(cfg, {.platformAddress = mews_.PlatformAddress(),
                           .caFile = MewsSimulator::TestCAFile(),
                           .clientToken = mews_.GetOptions().clientToken,
                           .accessToken = mews_.GetOptions().accessToken,
                           .webhookSecret = "connector-secret",
                           .apiKey = "connector-key"});
    cfg["mewsconn"]["reconcile_interval_seconds"] = 0;
    cfg["mewsconn"]["webhook_relay"] = {{"address", relay.URL("")},
                                        {"key", key_},
                                        {"ca_file", MewsSimulator::TestCAFile()},
                                        {"wait_seconds", kFetchWaitSeconds}};
    proc_ = VelmaroProcess::Start(cfg);
    ASSERT_TRUE(proc_->WaitForStdout({"[mewsconn] Starting on"})) << proc_->Stderr();
    ASSERT_TRUE(harness::WaitForPort(harness::ListenPort(cfg, "mewsconn")));
  }
  void Stop() { proc_->Stop(); }
  std::string Log() const { return proc_ ? proc_->Stderr() : ""; }

  // Checks a new guest into `room` at Mews; Mews's webhook goes to the relay.
  // Returns the reservation and the relay's answer to the webhook.
  std::pair<std::string, int> CheckIn(const std::string& room, const std::string& lastName) {
    if (!rooms_.contains(room)) rooms_[room] = mews_.AddRoom(room);
    const std::string guest = mews_.AddCustomer(
        {.id = "", .firstName = "Guest", .lastName = lastName, .languageCode = "en", .sex = "Female", .birthDate = {}});
    MewsSimulator::Reservation r;
    r.accountId = guest;
    r.assignedResourceId = rooms_[room];
    r.scheduledStartUtc = common::UTCStamp(common::Now() - 2h);
    r.scheduledEndUtc = common::UTCStamp(common::Now() + 48h);
    const std::string id = mews_.AddReservation(r);
    auto hook = mews_.CheckIn(id);
    EXPECT_TRUE(hook.has_value());
    return {id, hook ? hook->status : 0};
  }
  // Mews sends the reservation's webhook again, as it does until it is
  // answered 2xx; the relay's last answer.
  int Resend(const std::string& reservation, int tries) {
    int status = 0;
    for (int i = 0; i < tries && status != 200; ++i) {
      if (i > 0) std::this_thread::sleep_for(500ms);
      status = mews_.NotifyReservations({reservation}).status;
    }
    return status;
  }
  void SendForeignWebhook() { mews_.SendForeignWebhook({"foreign-reservation"}); }

  // Check-ins the TV platform received for `room`, each a guest's name.
  std::vector<std::string> CheckInsOf(const std::string& room) const {
    std::vector<std::string> names;
    for (const auto& d : cmnd_.Documents()) {
      if (d.message == "HTNG_HotelCheckInNotifRQ" && d.room == room) names.push_back(d.body);
    }
    return names;
  }
  bool Greets(const std::string& room, const std::string& lastName, std::chrono::milliseconds timeout = 15s) const {
    return eventually(
        [&] {
          for (const auto& body : CheckInsOf(room)) {
            if (body.find(lastName) != std::string::npos) return true;
          }
          return false;
        },
        timeout);
  }
  std::size_t TVDocuments() const { return cmnd_.Documents().size(); }

 private:
  std::string key_;
  CMNDSimulator cmnd_;
  MewsSimulator mews_;
  TempDir dir_;
  std::map<std::string, std::string> rooms_;
  std::unique_ptr<VelmaroProcess> proc_;
};

class RelayTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!HasFailure()) return;
    if (relay_) std::fprintf(stderr, "relay stderr:\n%s\n", relay_->Log().c_str());
    for (auto* hotel : {a_.get(), b_.get()}) {
      if (hotel != nullptr) std::fprintf(stderr, "hotel stderr:\n%s\n", hotel->Log().c_str());
    }
  }

  // One NATS node, the relay, hotel A (and B when `both`), all running.
  void startSingleNode(bool both) {
    nodes_.push_back(std::make_unique<NatsNode>("n1", harness::FreeLoopbackPort()));
    ASSERT_NO_FATAL_FAILURE(nodes_[0]->Start());
    relay_ = std::make_unique<RelayProcess>(std::vector<std::string>{nodes_[0]->URL()}, 1);
    ASSERT_NO_FATAL_FAILURE(relay_->Start());
    a_ = std::make_unique<Hotel>(kHotelA, kKeyA);
    ASSERT_NO_FATAL_FAILURE(a_->Start(*relay_));
    if (!both) return;
    b_ = std::make_unique<Hotel>(kHotelB, kKeyB);
    ASSERT_NO_FATAL_FAILURE(b_->Start(*relay_));
  }

  std::vector<std::unique_ptr<NatsNode>> nodes_;
  std::unique_ptr<RelayProcess> relay_;
  std::unique_ptr<Hotel> a_;
  std::unique_ptr<Hotel> b_;
};

TEST_F(RelayTest, EachHotelGetsOnlyItsOwnWebhooksAndAnOfflineHotelCatchesUp) {
  ASSERT_NO_FATAL_FAILURE(startSingleNode(true));

  EXPECT_EQ(a_->CheckIn("101", "Ada").second, 200);
  EXPECT_EQ(b_->CheckIn("201", "Bea").second, 200);
  EXPECT_TRUE(a_->Greets("101", "Ada"));
  EXPECT_TRUE(b_->Greets("201", "Bea"));

  // Hotel B is away for a while; its webhooks wait in the stream.
  b_->Stop();
  EXPECT_EQ(b_->CheckIn("202", "Cyd").second, 200);
  EXPECT_EQ(b_->CheckIn("203", "Dot").second, 200);
  EXPECT_EQ(a_->CheckIn("102", "Eve").second, 200);
  EXPECT_TRUE(a_->Greets("102", "Eve"));
  ASSERT_NO_FATAL_FAILURE(b_->Start(*relay_));
  EXPECT_TRUE(b_->Greets("202", "Cyd"));
  EXPECT_TRUE(b_->Greets("203", "Dot"));
  EXPECT_EQ(b_->CheckInsOf("202").size(), 1u);
  EXPECT_EQ(b_->CheckInsOf("203").size(), 1u);

  // Each hotel only ever saw its own messages.
  EXPECT_EQ(a_->Log().find(kHotelB), std::string::npos);
  EXPECT_EQ(b_->Log().find(kHotelA), std::string::npos);
  // Everything fetched was acknowledged.
  EXPECT_TRUE(eventually([&] {
    return relay_->Metric("velmaro_relay_lag_messages{enterprise=\"" + kHotelA + "\"}") == 0 &&
           relay_->Metric("velmaro_relay_lag_messages{enterprise=\"" + kHotelB + "\"}") == 0;
  }));

  // A hotel that is not one of the group's: answered, not stored.
  a_->SendForeignWebhook();
  EXPECT_EQ(relay_->Metric("velmaro_relay_webhooks_total{outcome=\"ignored\"}"), 1);
  // The same message posted twice (Mews's re-send) is stored once.
  const std::string body =
      Json{{"EnterpriseId", kHotelA}, {"Events", Json::array({{{"Discriminator", "ResourceUpdated"}}})}}.dump();
  for (int i = 0; i < 2; ++i) {
    auto r = relay_->Post(std::string("/webhook/mews?Token=") + kToken, body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->body;
  }
  EXPECT_EQ(relay_->Metric("velmaro_relay_webhooks_total{outcome=\"duplicate\"}"), 1);
  auto wrongToken = relay_->Post("/webhook/mews?Token=guess", body);
  ASSERT_TRUE(wrongToken.has_value());
  EXPECT_EQ(wrongToken->status, 401);
}

TEST_F(RelayTest, AWrongHotelKeyGetsNothingAndLearnsNothing) {
  ASSERT_NO_FATAL_FAILURE(startSingleNode(false));
  // Hotel B is not running: its message waits in the stream for B's key.
  Hotel b(kHotelB, kKeyB);
  b.UseRelay(*relay_);
  EXPECT_EQ(b.CheckIn("201", "Bea").second, 200);

  const std::string eventsA = "/hotels/" + kHotelA + "/events?wait=0";
  const std::string eventsB = "/hotels/" + kHotelB + "/events?wait=0";
  struct Case {
    const char* name;
    std::string path;
    std::string key;
    bool post = false;
  } const kCases[] = {
      {"another hotel's key", eventsB, kKeyA},
      {"no key", eventsB, ""},
      {"a key that is nobody's", eventsB, "key-of-hotel-c"},
      {"the right key with a byte more", eventsB, std::string(kKeyB) + "x"},
      {"a hotel the relay does not serve", "/hotels/not-a-hotel/events?wait=0", kKeyA},
      {"an id that is no subject token", "/hotels/a.b.>/events?wait=0", kKeyA},
      {"acknowledging for another hotel", "/hotels/" + kHotelB + "/ack", kKeyA, true},
  };
  std::string firstBody;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = c.post ? relay_->Post(c.path, R"({"ack": ["$JS.ACK.x"]})", c.key) : relay_->Get(c.path, c.key);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 401);
    if (firstBody.empty()) firstBody = r->body;
    EXPECT_EQ(r->body, firstBody);
    EXPECT_EQ(r->body.find("Bea"), std::string::npos);
  }

  // Hotel A's own key opens only A's messages, and cannot acknowledge B's.
  auto own = relay_->Get(eventsA, kKeyA);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(own->body.find(kHotelB), std::string::npos);
  const std::string foreignAck = Json{{"ack", {"$JS.ACK.VELMARO_MEWS.hotel_" + kHotelB + ".1.1.1.1.0"}}}.dump();
  auto ack = relay_->Post("/hotels/" + kHotelA + "/ack", foreignAck, kKeyA);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->status, 400);

  // B's message is still there for B, once, after all those attempts.
  ASSERT_NO_FATAL_FAILURE(b.Start(*relay_));
  EXPECT_TRUE(b.Greets("201", "Bea"));
  EXPECT_EQ(b.CheckInsOf("201").size(), 1u);
  EXPECT_EQ(a_->TVDocuments(), 0u);
}

TEST_F(RelayTest, ARelayKilledAndStartedAgainLosesNothingItAcknowledged) {
  ASSERT_NO_FATAL_FAILURE(startSingleNode(false));
  EXPECT_EQ(a_->CheckIn("101", "Ada").second, 200);
  EXPECT_TRUE(a_->Greets("101", "Ada"));

  // Killed while the hotel waits on it: the hotel finds the new one.
  relay_->Kill();
  ASSERT_NO_FATAL_FAILURE(relay_->Start());
  EXPECT_EQ(a_->CheckIn("102", "Bob").second, 200);
  EXPECT_TRUE(a_->Greets("102", "Bob"));

  // Killed right after it answered Mews, before the hotel fetched.
  a_->Stop();
  EXPECT_EQ(a_->CheckIn("103", "Cal").second, 200);
  EXPECT_EQ(a_->CheckIn("104", "Dee").second, 200);
  relay_->Kill();
  ASSERT_NO_FATAL_FAILURE(relay_->Start());
  ASSERT_NO_FATAL_FAILURE(a_->Start(*relay_));
  EXPECT_TRUE(a_->Greets("103", "Cal"));
  EXPECT_TRUE(a_->Greets("104", "Dee"));
}

TEST_F(RelayTest, AClusterLosesNothingWhenANodeDies) {
  const auto ports = harness::FreeLoopbackPorts(6);
  const std::vector<int> routes = {ports[3], ports[4], ports[5]};
  std::vector<std::string> urls;
  for (int i = 0; i < 3; ++i) {
    nodes_.push_back(std::make_unique<NatsNode>("n" + std::to_string(i + 1), ports[i], routes[i], routes));
    urls.push_back(nodes_.back()->URL());
  }
  for (auto& node : nodes_) ASSERT_NO_FATAL_FAILURE(node->Start());
  relay_ = std::make_unique<RelayProcess>(urls, 3);
  ASSERT_NO_FATAL_FAILURE(relay_->Start());
  a_ = std::make_unique<Hotel>(kHotelA, kKeyA);
  ASSERT_NO_FATAL_FAILURE(a_->Start(*relay_));
  EXPECT_EQ(a_->CheckIn("101", "Ada").second, 200);
  EXPECT_TRUE(a_->Greets("101", "Ada"));

  a_->Stop();
  EXPECT_EQ(a_->CheckIn("102", "Bob").second, 200);
  EXPECT_EQ(a_->CheckIn("103", "Cal").second, 200);
  // The node the relay is most likely connected to, perhaps a leader.
  nodes_[0]->Kill();
  // Mews sends again what was not answered 2xx while the cluster re-elects.
  auto [late, status] = a_->CheckIn("104", "Dee");
  if (status != 200) status = a_->Resend(late, 30);
  EXPECT_EQ(status, 200);

  ASSERT_NO_FATAL_FAILURE(a_->Start(*relay_));
  EXPECT_TRUE(a_->Greets("102", "Bob", 30s));
  EXPECT_TRUE(a_->Greets("103", "Cal", 30s));
  EXPECT_TRUE(a_->Greets("104", "Dee", 30s));
}

}  // namespace
}  // namespace velmaro::testing
