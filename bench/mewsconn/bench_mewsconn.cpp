// What the Mews connector adds, in two figures:
//
// 1. The whole road: the Mews simulator checks a guest in and posts its
//    webhook; the connector reads the reservation, customer and room from
//    Mews and forwards the stay through the check-in admin and the gateway to
//    the simulated CMND. Timed from the check-in until CMND has the check-in
//    document, against the sum of the exchanges the road is made of, each
//    timed on its own in the same run (rounds interleaved): the webhook
//    exchange, the three Mews reads, and the stay webhook to the check-in
//    admin (which includes the gateway's exchanges with CMND), this one too
//    timed until CMND has the check-in document: what follows it (CMND's
//    reply, the gateway's room state, the activity log, the replies back) is
//    part of neither side.
// 2. One reconciliation of a hotel with 1,000 rooms and 300 checked-in
//    guests (all already synced and on their TVs, so nothing is forwarded),
//    compared with the TVs' room state, against the time the Mews simulator
//    takes to answer the same three listings.
// 3. A group of 300 arriving through one webhook each under Mews's rate
//    limit: the time until the last guest is greeted.
// 4. The board asked while a webhook's run waits out Mews's 429: the time
//    until it answers.
//
//   bench_mewsconn [rounds] [--table] [-- COMMAND...]   (default 50, at most 500)
//
// --table adds the rows of the road and the reconciliation to bench/run's
// summary table, and leaves out the group arrival (minutes under the rate
// limit).
//
// With a command (e.g. `-- wine build-windows/velmaro.exe`) the road runs
// through that program instead of this process's own services, and the
// reconciliation, which is timed inside this process, is left out.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include "checkinadmin/server.h"
#include "cmnd_sim.h"
#include "cmndsoap/server.h"
#include "common/clock.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/json.h"
#include "mews_sim.h"
#include "mewsconn/reconciliation.h"
#include "mewsconn/server.h"
#include "program.h"
#include "served.h"
#include "table.h"

namespace ca = velmaro::checkinadmin;
namespace mc = velmaro::mewsconn;
namespace common = velmaro::common;
using common::Json;
using velmaro::sim::MewsSimulator;
using Clock = std::chrono::steady_clock;
using velmaro::bench::MedianMs;
using velmaro::bench::Served;
using velmaro::bench::TableRows;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench_mewsconn: {}\n", what);
  std::exit(1);
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <typename T>
void require(const common::Result<T>& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message);
}

velmaro::config::Config baseConfig(const std::string& dir, const MewsSimulator& mews) {
  velmaro::config::Config cfg;
  cfg.DataDir = dir + "/data";
  cfg.Mewsconn.MewsPlatformAddress = mews.PlatformAddress();
  cfg.Mewsconn.MewsCAFile = MewsSimulator::TestCAFile();
  cfg.Mewsconn.MewsClientToken = mews.GetOptions().clientToken;
  cfg.Mewsconn.MewsAccessToken = mews.GetOptions().accessToken;
  cfg.Mewsconn.MewsWebhookSecret = "bench-secret";
  cfg.Mewsconn.APIKey = "bench-key";
  cfg.CheckinAdmin.APIKey = "bench-key";
  cfg.MewsconnCheckinAdminAPIKey = "bench-key";
  // Only what a bench starts runs: no reconciliation in the background.
  cfg.Mewsconn.ReconcileIntervalSeconds = 0;
  std::filesystem::create_directories(cfg.DataDir);
  return cfg;
}

std::string addGuest(MewsSimulator& mews, const std::string& roomId, int i, const std::string& state) {
  const auto now = common::Now();
  const std::string customer = mews.AddCustomer({.id = "",
                                                 .firstName = "Guest",
                                                 .lastName = std::to_string(i),
                                                 .languageCode = "de-DE",
                                                 .sex = "Female",
                                                 .birthDate = std::nullopt});
  return mews.AddReservation({.id = "",
                              .state = state,
                              .accountId = customer,
                              .assignedResourceId = roomId,
                              .scheduledStartUtc = common::UTCStamp(now - 24h),
                              .scheduledEndUtc = common::UTCStamp(now + 72h),
                              .updatedUtc = ""});
}

// The check-in admin's stay webhooks and mapping, and the gateway's room
// state, answering at once, so a figure is the connector's own.
class FakeRoad {
 public:
  explicit FakeRoad(int rooms) : rooms_(rooms), served_([this](const common::Request& r) { return handle(r); }) {}

  void Use(velmaro::config::Config& cfg) const {
    cfg.MewsconnCheckinAdminURL = served_.Base();
    cfg.MewsconnGatewayRoomStatusURL = served_.Base() + "/cmnd-room-status.php";
  }
  std::size_t CheckIns() const {
    std::lock_guard lock(mu_);
    return checkins_;
  }

 private:
  common::Response handle(const common::Request& r) {
    auto body = common::ParseJSON(r.body).value_or(Json::object());
    std::lock_guard lock(mu_);
    if (r.path == "/webhook/checkin" || r.path == "/webhook/checkout") {
      const bool in = r.path == "/webhook/checkin";
      checkins_ += in;
      auto& room = state_[common::GetString(body, "mews_room")];
      room = in ? Json{{"occupied", true},
                       {"guest_name", common::GetString(body, "guest_name")},
                       {"reservation_id", common::GetString(body, "reservation_id")},
                       {"updated", "2026-01-01T00:00:00+00:00"}}
                : Json{{"occupied", false}, {"guest_name", ""}, {"reservation_id", ""}, {"updated", "x"}};
      return common::Response::JSON(200, Json{{"status", "success"}});
    }
    if (r.path == "/api/mappings") {
      Json mappings = Json::object();
      for (int i = 0; i < rooms_; ++i) {
        const std::string room = fmt::format("{:04}", i + 1);
        mappings[room] = Json{{"cmnd_room", room}, {"description", ""}};
      }
      return common::Response::JSON(200, Json{{"mappings", std::move(mappings)}});
    }
    Json list = Json::array();
    for (const auto& room : body["rooms"]) {
      auto it = state_.find(room.get<std::string>());
      Json entry = it == state_.end() ? Json{{"occupied", false}, {"updated", nullptr}} : it->second;
      entry["room_id"] = room;
      list.push_back(std::move(entry));
    }
    return common::Response::JSON(200, list);
  }

  int rooms_;
  mutable std::mutex mu_;
  std::size_t checkins_ = 0;
  std::map<std::string, Json> state_;
  Served served_;
};

void benchRoad(int rounds, const std::string& dir, const std::vector<std::string>& command, const TableRows& table) {
  velmaro::sim::CMNDSimulator cmnd;
  require(cmnd.Start(), "CMND simulator");
  MewsSimulator mews;
  require(mews.Start(), "Mews simulator");

  auto cfg = baseConfig(dir + "/road", mews);
  cfg.CMNDSoap.CMNDIp = "127.0.0.1";
  cfg.CMNDSoap.CMNDPort = std::to_string(cmnd.Port());
  cfg.CMNDSoap.CMNDUsername = "admin";
  cfg.CMNDSoap.CMNDPassword = "secret";
  cfg.CMNDSoap.CMNDCAFile = velmaro::sim::CMNDSimulator::TestCAFile();
  cfg.CheckinAdmin.FailOnMissingMapping = false;
  cfg.CheckinAdmin.AutoCreateMapping = true;

  // The three services: this process's own, or the program the command starts.
  // (The services outlive the servers that hand them requests.)
  std::unique_ptr<ca::Services> admin;
  std::unique_ptr<mc::Services> connector;
  std::optional<Served> gateway, adminServer, connectorServer;
  std::unique_ptr<velmaro::bench::Program> program;
  std::string adminBase, webhookURL;
  if (command.empty()) {
    auto gatewayRouter = std::make_shared<common::Router>(velmaro::cmndsoap::NewRouter(cfg));
    gateway.emplace([gatewayRouter](const common::Request& r) { return gatewayRouter->Dispatch(r); });
    cfg.CheckinAdminCMNDApiURL = gateway->Base() + "/cmnd-api.php";
    admin = ca::NewServices(cfg);
    auto adminRouter = std::make_shared<common::Router>(ca::NewRouter(*admin));
    adminServer.emplace([adminRouter](const common::Request& r) { return adminRouter->Dispatch(r); });
    adminBase = adminServer->Base();
    cfg.MewsconnCheckinAdminURL = adminBase;
    cfg.MewsconnGatewayRoomStatusURL = gateway->Base() + "/cmnd-room-status.php";
    connector = mc::NewServices(cfg);
    auto connectorRouter = std::make_shared<common::Router>(mc::NewRouter(*connector));
    connectorServer.emplace([connectorRouter](const common::Request& r) { return connectorRouter->Dispatch(r); });
    webhookURL = connectorServer->Base() + "/webhook/mews";
  } else {
    program = velmaro::bench::Program::Start(command, cfg);
    adminBase = program->Base("checkin_admin");
    webhookURL = program->Base("mewsconn") + "/webhook/mews";
  }
  mews.SetWebhookTarget(webhookURL, cfg.Mewsconn.MewsWebhookSecret);

  // Rooms: one per round for the road, one per round for the direct stay
  // webhook, plus warm-up.
  const int total = rounds + 3;
  std::vector<std::string> roadRooms, roadStays, directRooms, directStays;
  for (int i = 0; i < total; ++i) {
    roadRooms.push_back(mews.AddRoom(fmt::format("R{:04}", i)));
    roadStays.push_back(addGuest(mews, roadRooms.back(), i, "Confirmed"));
    directRooms.push_back(mews.AddRoom(fmt::format("D{:04}", i)));
    directStays.push_back(addGuest(mews, directRooms.back(), i, "Started"));
  }

  std::mutex mu;
  std::condition_variable arrived;
  std::map<std::string, Clock::time_point> checkedIn;  // room -> when CMND had its check-in
  cmnd.SetDocumentObserver([&](const velmaro::sim::CMNDSimulator::Document& doc) {
    if (doc.message != "HTNG_HotelCheckInNotifRQ") return;
    std::lock_guard lock(mu);
    checkedIn.emplace(doc.room, Clock::now());
    arrived.notify_all();
  });
  auto waitFor = [&](const std::string& room) {
    std::unique_lock lock(mu);
    if (!arrived.wait_for(lock, 30s, [&] { return checkedIn.contains(room); })) die("no check-in at CMND for " + room);
  };

  common::HttpClient client(common::ClientOptions{.timeout = 30s, .caFile = ""});
  mc::MewsClient reader(cfg);
  const common::Headers adminKey{{"X-API-Key", "bench-key"}};

  auto road = [&](int i) {
    const auto start = Clock::now();
    auto hook = mews.CheckIn(roadStays[i]);
    if (!hook || hook->status != 200) die("webhook not accepted");
    waitFor(fmt::format("R{:04}", i));
    return msSince(start);
  };
  struct Parts {
    double webhook, mews, forward, forwardReplied;
  };
  auto parts = [&](int i) {
    Parts p{};
    auto start = Clock::now();
    auto hook = client.Post(webhookURL + "?Token=bench-secret", "application/json", "{\"Events\":[]}");
    if (!hook || hook->status != 200) die("empty webhook refused");
    p.webhook = msSince(start);

    start = Clock::now();
    auto reservations = reader.GetReservations("", "", {}, {directStays[i]});
    require(reservations, "reservations");
    const Json& r = (*reservations)["Reservations"][0];
    require(reader.GetCustomers({r["AccountId"].get<std::string>()}), "customers");
    require(reader.GetResources({r["AssignedResourceId"].get<std::string>()}), "resources");
    p.mews = msSince(start);

    const Json stay{{"reservation_id", directStays[i]},
                    {"guest_name", fmt::format("Guest {}", i)},
                    {"mews_room", fmt::format("D{:04}", i)},
                    {"checkout_date", "2030-01-01"},
                    {"language", "de-DE"},
                    {"sex", "Female"},
                    {"birthday", nullptr},
                    {"checkin_date", "2030-01-01"}};
    start = Clock::now();
    auto forward = client.Post(adminBase + "/webhook/checkin", "application/json", stay.dump(), adminKey);
    if (!forward || forward->status != 200) die("stay webhook failed");
    p.forwardReplied = msSince(start);
    {
      std::lock_guard lock(mu);
      auto seen = checkedIn.find(stay["mews_room"].get<std::string>());
      if (seen == checkedIn.end()) die("the stay webhook's check-in did not reach CMND");
      p.forward = std::chrono::duration<double, std::milli>(seen->second - start).count();
    }
    return p;
  };

  for (int i = 0; i < 3; ++i) {
    road(i);
    parts(i);
  }
  std::vector<double> roads, sums, webhooks, mewsReads, forwards, forwardReplies;
  for (int i = 3; i < total; ++i) {
    roads.push_back(road(i));
    auto p = parts(i);
    webhooks.push_back(p.webhook);
    mewsReads.push_back(p.mews);
    forwards.push_back(p.forward);
    forwardReplies.push_back(p.forwardReplied);
    sums.push_back(p.webhook + p.mews + p.forward);
  }
  const double roadMs = MedianMs(roads), sumMs = MedianMs(sums);
  fmt::print("whole road (Mews check-in -> CMND check-in), medians of {} rounds\n", rounds);
  fmt::print("  road                  {:8.3f} ms\n", roadMs);
  fmt::print(
      "  sum of its exchanges  {:8.3f} ms  (webhook {:.3f} + Mews reads {:.3f} + stay webhook until CMND has it "
      "{:.3f}; "
      "its reply after {:.3f})\n",
      sumMs, MedianMs(webhooks), MedianMs(mewsReads), MedianMs(forwards), MedianMs(forwardReplies));
  fmt::print("  road adds             {:+7.1f} %   target < +25 %\n", (roadMs / sumMs - 1.0) * 100.0);
  table.Add("whole road (Mews webhook -> connector -> admin -> gateway -> CMND sim)", TableRows::Ms(roadMs),
            "sum of its exchanges: " + TableRows::Ms(sumMs), TableRows::Ratio(roadMs, sumMs),
            fmt::format("target < 1.25x; medians of {} rounds", rounds));
  if (program) fmt::print("  the services: {}\n", fmt::join(command, " "));
}

void benchReconcile(int rounds, const std::string& dir, const TableRows& table) {
  MewsSimulator mews;
  require(mews.Start(), "Mews simulator");
  constexpr int kRooms = 1000;
  constexpr int kGuests = 300;
  const std::string category = mews.AddCategory("Standard");
  for (int i = 0; i < kRooms; ++i) {
    const std::string room = mews.AddRoom(fmt::format("{:04}", i + 1), category);
    if (i % (kRooms / kGuests) == 0 && i / (kRooms / kGuests) < kGuests) addGuest(mews, room, i, "Started");
  }

  // The check-in admin and the gateway as the connector sees them, answering
  // at once: forwards recorded into a room state, which the gateway's
  // "get_all_rooms" then shows; every room mapped to itself. Only the first
  // run forwards.
  FakeRoad road(kRooms);
  auto cfg = baseConfig(dir + "/reconcile", mews);
  road.Use(cfg);
  auto connector = mc::NewServices(cfg);
  mc::MewsClient reader(cfg);

  auto first = mc::Reconcile(*connector);
  require(first, "first reconciliation");
  if (first->tally.checkins != kGuests) die(fmt::format("first run forwarded {} check-ins", first->tally.checkins));

  std::vector<double> whole, mewsOnly, own, ratios;
  for (int i = 0; i < rounds + 2; ++i) {
    auto start = Clock::now();
    auto outcome = mc::Reconcile(*connector);
    const double w = msSince(start);
    require(outcome, "reconciliation");
    if (!outcome->Quiet()) die("a synced hotel was forwarded again");

    start = Clock::now();
    require(reader.GetResources({}), "resources");
    auto reservations = reader.GetCheckedInReservations();
    require(reservations, "reservations");
    std::vector<std::string> customers;
    for (const auto& r : (*reservations)["Reservations"]) customers.push_back(r["AccountId"].get<std::string>());
    require(reader.GetCustomers(customers), "customers");
    const double m = msSince(start);
    if (i < 2) continue;  // warm-up
    whole.push_back(w);
    mewsOnly.push_back(m);
    own.push_back(w - m);
    ratios.push_back(w / m);
  }
  fmt::print(
      "reconciliation, {} rooms and {} checked-in guests (all synced), compared with the TVs' room state, medians of "
      "{} rounds\n",
      kRooms, kGuests, rounds);
  fmt::print("  reconciliation        {:8.3f} ms\n", MedianMs(whole));
  fmt::print("  Mews answers alone    {:8.3f} ms\n", MedianMs(mewsOnly));
  fmt::print(
      "  own work              {:8.3f} ms   (median of each round's difference; {:.3f} ms between the "
      "medians)   target < 50 ms\n",
      MedianMs(own), MedianMs(whole) - MedianMs(mewsOnly));
  table.Add(fmt::format("reconciliation, {} rooms and {} guests (all synced)", kRooms, kGuests),
            TableRows::Ms(MedianMs(whole)), "Mews sim answering its 3 listings: " + TableRows::Ms(MedianMs(mewsOnly)),
            fmt::format("{:.2f}x", MedianMs(ratios)),
            fmt::format("ratio and own work {} (target < 50 ms): medians of each round's; {} rounds",
                        TableRows::Ms(MedianMs(own)), rounds));
}

// The connector's services served on loopback, Mews's webhooks sent to them.
struct ServedConnector {
  ServedConnector(const velmaro::config::Config& cfg, MewsSimulator& mews)
      : services(mc::NewServices(cfg)),
        router(std::make_shared<common::Router>(mc::NewRouter(*services))),
        server([router = router](const common::Request& r) { return router->Dispatch(r); }) {
    mews.SetWebhookTarget(server.Base() + "/webhook/mews", cfg.Mewsconn.MewsWebhookSecret);
  }
  std::unique_ptr<mc::Services> services;
  std::shared_ptr<common::Router> router;
  Served server;
};

// The board asked while a webhook's run waits out Mews's 429 (Retry-After
// 10 s): the time until it answers.
void benchBoard(const std::string& dir) {
  constexpr int kRetryAfterSeconds = 10;
  MewsSimulator mews;
  require(mews.Start(), "Mews simulator");
  FakeRoad road(50);
  auto cfg = baseConfig(dir + "/board", mews);
  road.Use(cfg);
  ServedConnector served(cfg, mews);
  auto& connector = served.services;
  auto& server = served.server;
  std::vector<std::string> stays;
  for (int i = 0; i < 50; ++i) stays.push_back(addGuest(mews, mews.AddRoom(fmt::format("{:04}", i + 1)), i, "Started"));
  common::HttpClient client(common::ClientOptions{.timeout = 60s, .caFile = ""});
  auto board = [&] {
    auto reply = client.Get(server.Base() + "/api/rooms/status", {{"X-API-Key", cfg.Mewsconn.APIKey}});
    if (!reply || reply->status != 200) die("the board did not answer 200");
  };
  board();
  mews.AddFault({.fault = MewsSimulator::Fault::RateLimited,
                 .operation = "reservations/getAll/2023-06-06",
                 .retryAfterSeconds = kRetryAfterSeconds,
                 .count = 1});
  mews.NotifyReservations({stays.front()});
  const auto asked = Clock::now();
  for (bool limited = false; !limited;) {
    if (msSince(asked) > 10'000) die("the webhook's run met no 429");
    std::this_thread::sleep_for(5ms);
    for (const auto& r : mews.Requests("reservations/getAll/2023-06-06")) limited = limited || r.status == 429;
  }
  const auto start = Clock::now();
  board();
  const double took = msSince(start);
  fmt::print("the board while a webhook's run waits out a 429 with Retry-After {} s\n", kRetryAfterSeconds);
  fmt::print("  board answered        {:8.1f} ms after it was asked   target < 2000 ms\n", took);
  connector->webhookQueue->WaitIdle();
}

// A group of 300 arriving through webhooks, one per guest, under Mews's rate
// limit (200 requests per 30 s per token): the time from the first webhook
// until the last guest's check-in reached the check-in admin, and how many
// check-ins that took.
void benchArrival(const std::string& dir) {
  constexpr int kGuests = 300;
  MewsSimulator mews;
  require(mews.Start(), "Mews simulator");
  mews.SetRateLimit(200, 30s);
  FakeRoad road(kGuests);
  auto cfg = baseConfig(dir + "/arrival", mews);
  road.Use(cfg);
  ServedConnector served(cfg, mews);
  auto& connector = served.services;
  std::vector<std::string> stays;
  for (int i = 0; i < kGuests; ++i)
    stays.push_back(addGuest(mews, mews.AddRoom(fmt::format("{:04}", i + 1)), i, "Confirmed"));

  const auto start = Clock::now();
  for (const auto& id : stays) {
    if (auto hook = mews.CheckIn(id); !hook || hook->status != 200) die("webhook not accepted");
  }
  while (road.CheckIns() < static_cast<std::size_t>(kGuests)) {
    if (msSince(start) > 300'000) die(fmt::format("only {} of {} greeted after 5 minutes", road.CheckIns(), kGuests));
    std::this_thread::sleep_for(5ms);
  }
  const double took = msSince(start);
  connector->webhookQueue->WaitIdle();
  int limited = 0;
  for (const auto& r : mews.Requests()) limited += r.status == 429;
  fmt::print("group arrival, {} guests through one webhook each, Mews limited to 200 requests per 30 s\n", kGuests);
  fmt::print("  last guest greeted    {:8.1f} ms after the first webhook   target < 120 s\n", took);
  fmt::print("  check-ins forwarded   {:8} (one per guest: {})\n", road.CheckIns(), kGuests);
  fmt::print("  Mews requests         {:8} ({} answered 429)\n", mews.Requests().size(), limited);
}

}  // namespace

int main(int argc, char** argv) {
  const auto command = velmaro::bench::CommandAfterDashes(argc, argv);
  const auto table = TableRows::FromCommandLine(argc, argv);
  const int rounds = std::clamp(argc > 1 ? std::atoi(argv[1]) : 50, 5, 500);
  std::string dir = (std::filesystem::temp_directory_path() / "bench-mewsconn-XXXXXX").string();
  if (!mkdtemp(dir.data())) return 1;
  // The services log every step to stderr; the figures go to stdout.
  fmt::print("bench_mewsconn: loopback, both simulators over verified TLS\n");
  benchRoad(rounds, dir, command, table);
  if (command.empty()) {
    benchReconcile(rounds, dir, table);
    if (!table.On()) {
      benchBoard(dir);
      benchArrival(dir);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
