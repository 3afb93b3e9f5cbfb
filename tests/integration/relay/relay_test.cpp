// A hotel group's road, whole: each hotel's Mews simulator posts its webhooks
// to the one relay, which keeps them in NATS JetStream (real nats-server
// processes: one, or three in a cluster); each hotel's velmaro fetches its own
// over verified HTTPS, outbound only, and greets the guest on its CMND
// simulator. Reconciliation is off, so a TV greets a guest only if the
// webhook came through the relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
    std::vector<std::string> command = {VELMARO_NATS_SERVER,   "-js", "-a",           "127.0.0.1", "-p",
                                        std::to_string(port_), "-sd", store_->Path(), "-n",        name_};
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
  // Started again on the same port, with its store or (`empty`) a new one,
  // as after the loss of its disk.
  void Restart(bool empty) {
    if (empty) store_ = std::make_unique<TempDir>();
    Start();
  }
  std::string URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string name_;
  int port_;
  int routePort_;
  std::vector<int> routes_;
  std::unique_ptr<TempDir> store_ = std::make_unique<TempDir>();
  std::unique_ptr<VelmaroProcess> proc_;
};

constexpr const char* kMetricsKey = "relay-metrics-key";

// The extra hotels of a relay for many hotels: "edge-hotel-007", "edge-key-007".
std::string edgeHotel(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "edge-hotel-%03d", i);
  return id;
}
std::string edgeKey(int i) { return "key-of-" + edgeHotel(i); }

struct RelayOptions {
  bool tls = true;      // the test certificate for 127.0.0.1; else plain HTTP
  int extraHotels = 0;  // edgeHotel(0...) beside hotels A and B
  // Other certificate and key files (empty: the fixtures).
  std::string certFile;
  std::string keyFile;
};

// `velmaro relay` for hotels A and B (and more), over HTTPS unless told.
class RelayProcess {
 public:
  RelayProcess(const std::vector<std::string>& natsServers, int replicas, RelayOptions options = {})
      : port_(harness::FreeLoopbackPort()), tls_(options.tls) {
    Json hotels = {{{"enterprise_id", kHotelA}, {"key", kKeyA}, {"name", "Hotel A"}},
                   {{"enterprise_id", kHotelB}, {"key", kKeyB}, {"name", "Hotel B"}}};
    for (int i = 0; i < options.extraHotels; ++i)
      hotels.push_back({{"enterprise_id", edgeHotel(i)}, {"key", edgeKey(i)}});
    Json cfg = {
        {"listen", "127.0.0.1:" + std::to_string(port_)},
        {"webhook_token", kToken},
        {"metrics_key", kMetricsKey},
        {"nats_servers", natsServers},
        {"replicas", replicas},
        {"ack_wait_seconds", kAckWaitSeconds},
        {"hotels", hotels},
    };
    if (tls_) {
      cfg["tls_cert_file"] = options.certFile.empty() ? sim::FixturePath("server.pem") : options.certFile;
      cfg["tls_key_file"] = options.keyFile.empty() ? sim::FixturePath("server.key") : options.keyFile;
    }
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
  int Stop() { return proc_->Stop(10s); }
  std::string Log() const { return proc_ ? proc_->Stderr() : ""; }
  int Port() const { return port_; }

  std::string URL(const std::string& path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
  }
  common::HttpResult Get(const std::string& path, const std::string& key) {
    return client_.Get(URL(path), {{"X-API-Key", key}});
  }
  common::HttpResult Post(const std::string& path, const std::string& body, const std::string& key = "") {
    return client_.Post(URL(path), "application/json", body, {{"X-API-Key", key}});
  }
  // The value of one series on /metrics ("name{labels}"); -1 when absent.
  double Metric(const std::string& series) {
    auto r = client_.Get(URL("/metrics"), {{"Authorization", std::string("Bearer ") + kMetricsKey}});
    if (!r) return -1;
    const auto at = ("\n" + r->body).find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(r->body.substr(at + series.size() + 1));
  }

 private:
  std::string path() const { return dir_.Path() + "/relay.json"; }

  TempDir dir_;
  int port_;
  bool tls_;
  std::unique_ptr<VelmaroProcess> proc_;
  common::HttpClient client_{common::ClientOptions{.timeout = 30s, .caFile = MewsSimulator::TestCAFile()}};
};

// A plain TCP connection to the relay, for what HttpClient cannot do: keep a
// request waiting while the test goes on, send a head without its body, or
// leave without reading the answer.
class RawConn {
 public:
  struct Reply {
    int status = 0;
    std::string body;
  };

  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) Close();
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
  }
  // A hotel's fetch, left waiting at the relay.
  bool SendFetch(const std::string& hotel, const std::string& key, int wait = 25) {
    return Send("GET /hotels/" + hotel + "/events?wait=" + std::to_string(wait) +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + key + "\r\n\r\n");
  }
  // The next whole reply (its body by Content-Length) within `timeout`.
  std::optional<Reply> Read(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (fd_ >= 0) {
      if (const auto headEnd = in_.find("\r\n\r\n"); headEnd != std::string::npos) {
        std::string head = in_.substr(0, headEnd);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto cl = head.find("content-length:");
        const std::size_t length = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 15, nullptr, 10);
        if (in_.size() >= headEnd + 4 + length) {
          Reply reply{std::atoi(in_.c_str() + 9), in_.substr(headEnd + 4, length)};
          in_.erase(0, headEnd + 4 + length);
          return reply;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in_.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string in_;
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

// One NATS node and a relay over plain HTTP for hotels A, B and a few hundred
// more, driven by hand (raw connections and posts) rather than by connectors.
class RelayEdgeTest : public ::testing::Test {
 protected:
  static constexpr int kHotels = 300;  // well above the relay's 64 handler threads

  void SetUp() override {
    node_ = std::make_unique<NatsNode>("n1", harness::FreeLoopbackPort());
    ASSERT_NO_FATAL_FAILURE(node_->Start());
    relay_ = std::make_unique<RelayProcess>(
        std::vector<std::string>{node_->URL()}, 1,
        RelayOptions{.tls = false, .extraHotels = kHotels, .certFile = "", .keyFile = ""});
    ASSERT_NO_FATAL_FAILURE(relay_->Start());
  }
  void TearDown() override {
    if (HasFailure() && relay_) std::fprintf(stderr, "relay stderr:\n%s\n", relay_->Log().c_str());
  }

  static std::string webhookFor(const std::string& hotel, int seq) {
    return Json{{"EnterpriseId", hotel}, {"Seq", seq}, {"Events", Json::array()}}.dump();
  }
  // Posts as Mews does; the status and how long the answer took.
  std::pair<int, std::chrono::milliseconds> post(const std::string& body, const std::string& token = kToken) {
    const auto start = std::chrono::steady_clock::now();
    auto r = mews_.Post(relay_->URL("/webhook/mews?Token=" + token), "application/json", body);
    return {r ? r->status : 0,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }
  // The Seq of each message in a fetch's answer.
  static std::vector<int> seqsOf(const RawConn::Reply& reply) {
    std::vector<int> seqs;
    const Json answer = common::ParseJSON(reply.body).value_or(Json::object());
    for (const auto& m : answer.value("messages", Json::array())) {
      seqs.push_back(common::ParseJSON(m.value("body", "")).value_or(Json::object()).value("Seq", -1));
    }
    return seqs;
  }

  // Acknowledges every message of a fetch's answer.
  void ack(int hotel, const RawConn::Reply& reply) {
    Json tokens = Json::array();
    const Json answer = common::ParseJSON(reply.body).value_or(Json::object());
    for (const auto& m : answer.value("messages", Json::array())) tokens.push_back(m.value("ack", ""));
    auto r = mews_.Post(relay_->URL("/hotels/" + edgeHotel(hotel) + "/ack"), "application/json",
                        Json{{"ack", tokens}}.dump(), {{"X-API-Key", edgeKey(hotel)}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->body;
  }

  std::unique_ptr<NatsNode> node_;
  std::unique_ptr<RelayProcess> relay_;
  common::HttpClient mews_{common::ClientOptions{.timeout = 10s, .caFile = ""}};
};

TEST_F(RelayEdgeTest, WaitingFetchesOfEveryHotelLeaveWebhooksTheirWay) {
  std::vector<std::unique_ptr<RawConn>> fetches;
  for (int i = 0; i < kHotels; ++i) {
    fetches.push_back(std::make_unique<RawConn>(relay_->Port()));
    ASSERT_TRUE(fetches.back()->SendFetch(edgeHotel(i), edgeKey(i)));
  }
  std::this_thread::sleep_for(1s);  // every fetch waiting at the relay
  for (int n = 0; n < 30; ++n) {
    SCOPED_TRACE(n);
    const int hotel = n * 10;
    const auto [status, took] = post(webhookFor(edgeHotel(hotel), n));
    EXPECT_EQ(status, 200);
    EXPECT_LT(took, 1s);
    auto reply = fetches[static_cast<std::size_t>(hotel)]->Read(2s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(seqsOf(*reply), std::vector<int>{n});
  }
  // The hotels that got nothing are still waiting, and answered nothing yet.
  EXPECT_FALSE(fetches[1]->Read(100ms).has_value());
}

TEST_F(RelayEdgeTest, ASecondFetchEndsTheFirstAndAGoneOneTakesNothing) {
  const std::string hotel = edgeHotel(1);
  RawConn first(relay_->Port());
  ASSERT_TRUE(first.SendFetch(hotel, edgeKey(1)));
  std::this_thread::sleep_for(300ms);
  RawConn second(relay_->Port());
  ASSERT_TRUE(second.SendFetch(hotel, edgeKey(1)));
  auto ended = first.Read(2s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 200);
  EXPECT_EQ(common::ParseJSON(ended->body), Json({{"messages", Json::array()}}));
  EXPECT_EQ(post(webhookFor(hotel, 1)).first, 200);
  auto got = second.Read(2s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(seqsOf(*got), std::vector<int>{1});
  ack(1, *got);

  // The hotel's connection closes while its fetch waits (its velmaro
  // stopped); a webhook posted then reaches its next fetch at once, not
  // after the ack wait.
  RawConn gone(relay_->Port());
  ASSERT_TRUE(gone.SendFetch(hotel, edgeKey(1)));
  std::this_thread::sleep_for(300ms);
  gone.Close();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(post(webhookFor(hotel, 2)).first, 200);
  std::this_thread::sleep_for(300ms);
  const auto asked = std::chrono::steady_clock::now();
  RawConn next(relay_->Port());
  ASSERT_TRUE(next.SendFetch(hotel, edgeKey(1), 5));
  auto later = next.Read(3s);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(seqsOf(*later), std::vector<int>{2});
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
}

// A hotel asking many times at once (a loop, or a copy of its connector):
// every fetch is answered within its wait, each message reaches exactly one,
// and the other hotels are served meanwhile.
TEST_F(RelayEdgeTest, AHotelAskingManyTimesAtOnceGetsEachMessageOnce) {
  const std::string greedy = edgeHotel(2);
  std::vector<std::unique_ptr<RawConn>> fetches;
  for (int i = 0; i < 100; ++i) {
    fetches.push_back(std::make_unique<RawConn>(relay_->Port()));
    ASSERT_TRUE(fetches.back()->SendFetch(greedy, edgeKey(2), 3));
  }
  RawConn other(relay_->Port());
  ASSERT_TRUE(other.SendFetch(edgeHotel(8), edgeKey(8)));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(post(webhookFor(greedy, 1)).first, 200);
  EXPECT_EQ(post(webhookFor(edgeHotel(8), 2)).first, 200);
  auto served = other.Read(1s);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(seqsOf(*served), std::vector<int>{2});
  std::vector<int> got;
  for (auto& f : fetches) {
    auto reply = f->Read(5s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    for (int seq : seqsOf(*reply)) got.push_back(seq);
  }
  EXPECT_EQ(got, std::vector<int>{1});
}

TEST_F(RelayEdgeTest, CredentialsAreCheckedBeforeTheBody) {
  const std::string fetchPath = "/hotels/" + edgeHotel(3) + "/ack";
  struct Case {
    const char* name;
    std::string target;
    std::string key;
    std::size_t length;  // Content-Length announced; the body is never sent
    int status;
  } const kCases[] = {
      {"a wrong token", "/webhook/mews?Token=guess", "", 100'000, 401},
      {"no token", "/webhook/mews", "", 100'000, 401},
      {"the token, a body over the limit", std::string("/webhook/mews?Token=") + kToken, "", 2'000'000, 413},
      {"another hotel's key", fetchPath, edgeKey(4), 1'000, 401},
      {"no hotel key", fetchPath, "", 1'000, 401},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawConn conn(relay_->Port());
    ASSERT_TRUE(conn.Send("POST " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                          (c.key.empty() ? "" : "X-API-Key: " + c.key + "\r\n") +
                          "Content-Length: " + std::to_string(c.length) + "\r\n\r\n{"));
    auto reply = conn.Read(2s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
  }

  // Hundreds of clients without the token sending their bodies slowly leave
  // Mews's posts their way.
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<RawConn>(relay_->Port()));
    (void)slow.back()->Send(
        "POST /webhook/mews?Token=guess HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n{\"a\":");
  }
  for (int n = 0; n < 20; ++n) {
    const auto [status, took] = post(webhookFor(edgeHotel(5), n));
    EXPECT_EQ(status, 200);
    EXPECT_LT(took, 1s);
  }
  for (auto& conn : slow) {
    auto reply = conn->Read(2s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 401);
  }
}

TEST_F(RelayEdgeTest, MetricsAndReadinessTellNothingWithoutTheKey) {
  ASSERT_EQ(post(webhookFor(edgeHotel(6), 1)).first, 200);
  const std::string bearer = std::string("Bearer ") + kMetricsKey;
  struct Case {
    const char* name;
    std::string path;
    common::Headers headers;
    int status;
    bool showsHotels;
  } const kCases[] = {
      {"metrics, no key", "/metrics", {}, 401, false},
      {"metrics, a wrong key", "/metrics", {{"Authorization", "Bearer guess"}}, 401, false},
      {"metrics, the hotel's key", "/metrics", {{"X-API-Key", edgeKey(6)}}, 401, false},
      {"metrics, the key", "/metrics", {{"Authorization", bearer}}, 200, true},
      {"ready, no key", "/ready", {}, 200, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = mews_.Get(relay_->URL(c.path), c.headers);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.find(edgeHotel(6)) != std::string::npos, c.showsHotels) << r->body;
  }
  // The lag figures come in the background, within a cycle.
  EXPECT_TRUE(eventually(
      [&] { return relay_->Metric("velmaro_relay_lag_messages{enterprise=\"" + edgeHotel(6) + "\"}") == 1; }, 20s));
}

TEST_F(RelayEdgeTest, NatsStoppedRestartedAndRestartedEmpty) {
  const std::string hotel = edgeHotel(7);
  ASSERT_EQ(post(webhookFor(hotel, 1)).first, 200);

  // Stopped: every post answered 503 at once, /ready 503, /metrics quick.
  node_->Kill();
  ASSERT_TRUE(eventually([&] { return post(webhookFor(hotel, 2)).first == 503; }, 1s));
  const auto stoppedAt = std::chrono::steady_clock::now();
  std::atomic<int> slowOrOther{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      common::HttpClient client(common::ClientOptions{.timeout = 5s, .caFile = ""});
      for (int n = 0; n < 50; ++n) {
        const auto start = std::chrono::steady_clock::now();
        auto r = client.Post(relay_->URL("/webhook/mews?Token=" + std::string(kToken)), "application/json",
                             webhookFor(hotel, 100 + t * 50 + n));
        if (!r || r->status != 503 || std::chrono::steady_clock::now() - start > 1s) ++slowOrOther;
      }
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(slowOrOther.load(), 0);
  EXPECT_TRUE(eventually(
      [&] {
        auto r = mews_.Get(relay_->URL("/ready"));
        return r && r->status == 503;
      },
      5s));
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 5s);
  const auto scrape = std::chrono::steady_clock::now();
  EXPECT_GE(relay_->Metric("velmaro_relay_webhooks_total{outcome=\"unavailable\"}"), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - scrape, 1s);

  // Back with its store: taken again within seconds, and the message from
  // before is there.
  node_->Restart(false);
  EXPECT_TRUE(eventually([&] { return post(webhookFor(hotel, 3)).first == 200; }, 5s));
  RawConn fetch(relay_->Port());
  ASSERT_TRUE(fetch.SendFetch(hotel, edgeKey(7), 5));
  auto before = fetch.Read(6s);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(seqsOf(*before), (std::vector<int>{1, 3}));

  // Back without its store, while the hotel's fetch waits: the relay makes
  // the stream and the hotel's consumer again, and the fetch gets what comes.
  ASSERT_TRUE(fetch.SendFetch(hotel, edgeKey(7), 20));
  std::this_thread::sleep_for(300ms);
  node_->Kill();
  node_->Restart(true);
  const auto restarted = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return post(webhookFor(hotel, 4)).first == 200; }, 10s));
  auto after = fetch.Read(10s);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(seqsOf(*after), std::vector<int>{4});
  EXPECT_LT(std::chrono::steady_clock::now() - restarted, 10s);
  EXPECT_TRUE(eventually([&] {
    auto r = mews_.Get(relay_->URL("/ready"));
    return r && r->status == 200;
  }));
}

// Stopping with fetches waiting: they are answered, and nothing Mews was told
// is stored goes missing.
TEST_F(RelayEdgeTest, AStopWithFetchesWaitingLosesNothing) {
  std::vector<std::unique_ptr<RawConn>> fetches;
  for (int i = 0; i < 20; ++i) {
    fetches.push_back(std::make_unique<RawConn>(relay_->Port()));
    ASSERT_TRUE(fetches.back()->SendFetch(edgeHotel(i), edgeKey(i)));
  }
  std::this_thread::sleep_for(500ms);
  std::atomic<bool> stop{false};
  std::vector<int> accepted;
  std::thread poster([&] {
    common::HttpClient client(common::ClientOptions{.timeout = 5s, .caFile = ""});
    for (int n = 0; !stop && n < 2000; ++n) {
      auto r = client.Post(relay_->URL("/webhook/mews?Token=" + std::string(kToken)), "application/json",
                           webhookFor(edgeHotel(n % 20), n));
      if (r && r->status == 200) accepted.push_back(n);
      if (!r) break;
    }
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(relay_->Stop(), 0);
  stop = true;
  poster.join();
  std::set<int> seen;
  for (auto& f : fetches) {
    while (auto reply = f->Read(200ms)) {
      for (int seq : seqsOf(*reply)) seen.insert(seq);
    }
  }
  // What the stopped relay did not hand out, the next one does.
  ASSERT_NO_FATAL_FAILURE(relay_->Start());
  for (int i = 0; i < 20; ++i) {
    RawConn conn(relay_->Port());
    ASSERT_TRUE(conn.SendFetch(edgeHotel(i), edgeKey(i), 1));
    auto reply = conn.Read(5s);
    ASSERT_TRUE(reply.has_value());
    for (int seq : seqsOf(*reply)) seen.insert(seq);
  }
  ASSERT_FALSE(accepted.empty());
  for (int n : accepted) EXPECT_TRUE(seen.contains(n)) << n;
}

// A renewed certificate is taken without a restart: new connections get the
// files as they are now.
TEST(RelayTLSTest, TheCertificateIsReloadedWhenItsFilesChange) {
  TempDir dir;
  const std::string cert = dir.Path() + "/cert.pem";
  const std::string key = dir.Path() + "/key.pem";
  auto install = [&](const std::string& name) {
    auto pem = common::ReadFile(sim::FixturePath(name + ".pem"));
    auto secret = common::ReadFile(sim::FixturePath(name + ".key"));
    ASSERT_TRUE(pem && secret);
    ASSERT_TRUE(common::WriteFileAtomic(key, *secret, 0600).has_value());
    ASSERT_TRUE(common::WriteFileAtomic(cert, *pem, 0600).has_value());
  };
  ASSERT_NO_FATAL_FAILURE(install("server"));
  NatsNode node("n1", harness::FreeLoopbackPort());
  ASSERT_NO_FATAL_FAILURE(node.Start());
  RelayProcess relay({node.URL()}, 1, RelayOptions{.tls = true, .extraHotels = 0, .certFile = cert, .keyFile = key});
  ASSERT_NO_FATAL_FAILURE(relay.Start());
  // A fresh client each time, so every try makes a new TLS connection.
  auto answers = [&] {
    common::HttpClient client(common::ClientOptions{.timeout = 2s, .caFile = MewsSimulator::TestCAFile()});
    auto r = client.Get(relay.URL("/ready"));
    return r.has_value() && r->status == 200;
  };
  ASSERT_TRUE(answers());
  // A certificate for another name: clients that check the name refuse it.
  ASSERT_NO_FATAL_FAILURE(install("wrong-host"));
  EXPECT_TRUE(eventually([&] { return !answers(); }, 12s)) << relay.Log();
  ASSERT_NO_FATAL_FAILURE(install("server"));
  EXPECT_TRUE(eventually(answers, 12s)) << relay.Log();
}

}  // namespace
}  // namespace velmaro::testing
