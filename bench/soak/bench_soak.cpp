// Whether velmaro holds steady under a long, steady, mixed load: the program
// between the CMND and Mews simulators on loopback, taking at once
//
//   - Mews webhooks: guests checking in and out in Mews, each change posted
//     to the connector, which reads Mews and forwards the stay on,
//   - the room-status board (each request a reconciliation with Mews),
//   - gateway actions (stays, messages, wake-up calls),
//   - the check-in admin's stay webhooks,
//   - a few hundred idle keep-alive connections held open on all three
//     services (opened again whenever a service closes one),
//
// and the background reconciliation every 30 s. The activity log is first
// filled to the 1,000 events it keeps. After a warm-up, the
// program's resident memory, threads and open files (from /proc/<pid>) are
// read, then once a minute, and at the end; printed with their growth, with
// the requests made and how many failed.
//
//   bench_soak [--seconds N] [--held N] [--table] [-- COMMAND...]   (default 600 s, 300 held)
//
// --table adds the row of the memory at the end to bench/run's summary table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cmnd_sim.h"
#include "common/clock.h"
#include "common/http_client.h"
#include "common/json.h"
#include "config/config.h"
#include "mews_sim.h"
#include "process_harness.h"
#include "program.h"
#include "table.h"

#include <fmt/format.h>

namespace {

using namespace velmaro;
using namespace std::chrono_literals;
using common::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* kAdminKey = "soak-admin-key";
constexpr const char* kConnectorKey = "soak-connector-key";
constexpr const char* kSecret = "soak-webhook-secret";

// What /proc says about the program.
struct Sample {
  double seconds = 0;  // since the load began
  uint64_t rssKiB = 0;
  uint64_t threads = 0;
  uint64_t openFiles = 0;
};

std::optional<Sample> sampleOf(pid_t pid, double seconds) {
  Sample s;
  s.seconds = seconds;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  if (!status) return std::nullopt;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) s.rssKiB = std::strtoull(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("Threads:")) s.threads = std::strtoull(line.c_str() + 8, nullptr, 10);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.openFiles;
  }
  return s;
}

// One kind of load: requests made and those that failed.
struct Tally {
  explicit Tally(std::string what) : name(std::move(what)) {}

  std::string name;
  std::atomic<long> made{0};
  std::atomic<long> failed{0};
  std::mutex mu;
  std::string lastFailure;

  void Count(bool ok, const std::string& why = "") {
    ++made;
    if (ok) return;
    ++failed;
    std::lock_guard lock(mu);
    lastFailure = why;
  }
};

bool ok(const common::HttpResult& r) { return r && r->status >= 200 && r->status <= 299; }
std::string why(const common::HttpResult& r) {
  if (!r) return r.error().message;
  return fmt::format("{} {}", r->status, r->body.substr(0, 200));
}

// Runs `step` every `period` until `stop`.
class Paced {
 public:
  Paced(std::atomic<bool>& stop, std::chrono::milliseconds period, std::function<void()> step)
      : thread_([&stop, period, step = std::move(step)] {
          auto next = Clock::now();
          while (!stop) {
            step();
            next += period;
            const auto now = Clock::now();
            if (next < now) next = now;
            while (!stop && Clock::now() < next)
              std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), 200ms));
          }
        }) {}
  ~Paced() { thread_.join(); }

 private:
  std::thread thread_;
};

// Keep-alive connections that send one request and then sit idle; one the
// service closes (its idle limit) is opened again.
class HeldConnections {
 public:
  HeldConnections(std::vector<int> ports, int count, std::atomic<bool>& stop)
      : ports_(std::move(ports)), stop_(stop), fds_(static_cast<std::size_t>(count), -1) {
    thread_ = std::thread([this] { run(); });
  }
  ~HeldConnections() {
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  long Opened() const { return opened_; }
  int Open() const { return open_; }

 private:
  int connectTo(int port) {
    const int fd = harness::ConnectLoopback(port);
    if (fd < 0) return -1;
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      return -1;
    }
    ++opened_;
    return fd;
  }

  void run() {
    std::vector<char> buffer(64 * 1024);
    while (!stop_) {
      int open = 0;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) fds_[i] = connectTo(ports_[i % ports_.size()]);
        open += fds_[i] >= 0;
      }
      open_ = open;
      std::vector<pollfd> polled;
      for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 500) <= 0) continue;
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (polled[i].fd < 0 || polled[i].revents == 0) continue;
        // The reply is read and dropped; an end of stream means the service closed it.
        const ssize_t n = ::recv(polled[i].fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          ::close(polled[i].fd);
          fds_[i] = -1;
        }
      }
    }
  }

  std::vector<int> ports_;
  std::atomic<bool>& stop_;
  std::vector<int> fds_;
  std::atomic<long> opened_{0};
  std::atomic<int> open_{0};
  std::thread thread_;
};

void print(const char* label, const Sample& s) {
  std::printf("%-8s t=%5.0fs  rss %8.1f MiB  threads %4llu  open files %5llu\n", label, s.seconds,
              static_cast<double>(s.rssKiB) / 1024.0, static_cast<unsigned long long>(s.threads),
              static_cast<unsigned long long>(s.openFiles));
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr, "usage: bench_soak [--seconds N (>= 60)] [--held N (0..600)] [--table] [-- COMMAND...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto command = bench::CommandAfterDashes(argc, argv);
  if (command.empty()) command = {harness::BinaryPath()};
  const auto table = bench::TableRows::FromCommandLine(argc, argv);
  int seconds = 600;
  int held = 300;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--seconds" || arg == "--held") && i + 1 < argc) {
      (arg == "--seconds" ? seconds : held) = std::atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  if (seconds < 60 || held < 0 || held > 600) return usage();
  // A fifth of the time, at most a minute, warms the program up before the first sample.
  const auto warmUp = std::chrono::seconds(std::min(60, seconds / 5));

  harness::TempDir dir;
  sim::CMNDSimulator cmnd;
  sim::MewsSimulator mews;
  for (auto started : {cmnd.Start(), mews.Start()}) {
    if (!started) {
      std::fprintf(stderr, "simulator: %s\n", started.error().message.c_str());
      return 1;
    }
  }

  // Every address is on loopback: the two simulators and the program's services.
  config::Config cfg;
  cfg.DataDir = dir.Path() + "/data";
  cfg.CMNDSoap.CMNDIp = "127.0.0.1";
  cfg.CMNDSoap.CMNDPort = std::to_string(cmnd.Port());
  cfg.CMNDSoap.CMNDUsername = "admin";
  cfg.CMNDSoap.CMNDPassword = "secret";
  cfg.CMNDSoap.CMNDCAFile = sim::CMNDSimulator::TestCAFile();
  cfg.CheckinAdmin.APIKey = kAdminKey;
  cfg.CheckinAdmin.FailOnMissingMapping = false;
  cfg.CheckinAdmin.AutoCreateMapping = true;
  cfg.Mewsconn.MewsPlatformAddress = mews.PlatformAddress();
  cfg.Mewsconn.MewsCAFile = sim::MewsSimulator::TestCAFile();
  cfg.Mewsconn.MewsClientToken = mews.GetOptions().clientToken;
  cfg.Mewsconn.MewsAccessToken = mews.GetOptions().accessToken;
  cfg.Mewsconn.MewsWebhookSecret = kSecret;
  cfg.Mewsconn.APIKey = kConnectorKey;
  cfg.Mewsconn.ReconcileIntervalSeconds = 30;
  auto program = bench::Program::Start(command, cfg);
  const pid_t pid = program->Pid();
  const std::string gateway = program->Base("cmnd_soap");
  const std::string admin = program->Base("checkin_admin");
  const std::string connector = program->Base("mewsconn");
  mews.SetWebhookTarget(connector + "/webhook/mews", kSecret);

  // The hotel in Mews: 40 rooms, the first 20 with a guest checked in.
  constexpr int kRooms = 40;
  std::vector<std::string> roomIDs;
  std::vector<std::string> stayIn(kRooms);  // room index -> its checked-in reservation ("" when free)
  auto newStay = [&](int room, bool started) {
    const auto now = common::Now();
    const std::string customer =
        mews.AddCustomer({.firstName = "Guest", .lastName = fmt::format("R{}", room), .languageCode = "en-GB"});
    sim::MewsSimulator::Reservation r;
    r.state = started ? "Started" : "Confirmed";
    r.accountId = customer;
    r.assignedResourceId = roomIDs[static_cast<std::size_t>(room)];
    r.scheduledStartUtc = common::UTCStamp(now - 24h);
    r.scheduledEndUtc = common::UTCStamp(now + 72h);
    return mews.AddReservation(r);
  };
  for (int i = 0; i < kRooms; ++i) roomIDs.push_back(mews.AddRoom(std::to_string(500 + i)));
  for (int i = 0; i < kRooms / 2; ++i) stayIn[static_cast<std::size_t>(i)] = newStay(i, true);

  std::printf("velmaro pid %d, load for %d s (warm-up %lld s), %d held connections\n", static_cast<int>(pid), seconds,
              static_cast<long long>(warmUp.count()), held);
  std::fflush(stdout);

  std::atomic<bool> stop{false};
  Tally webhooks{"Mews webhooks (check-in/out in Mews)"};
  Tally board{"room-status board (reconciliations)"};
  Tally actions{"gateway actions"};
  Tally stays{"check-in admin stay webhooks"};
  const common::Headers adminKey{{"X-API-Key", kAdminKey}};
  const common::Headers connectorKey{{"X-API-Key", kConnectorKey}};
  common::HttpClient client(common::ClientOptions{.timeout = 60s, .caFile = ""});

  // The activity log keeps its last 1,000 events: it is filled first, so
  // the figures show the program at its steady size, not the log growing.
  for (int n = 0; n < 1000; ++n) {
    const Json body = {{"mews_room", std::to_string(700 + n % 20)},
                       {"guest_name", fmt::format("Fill {}", n)},
                       {"reservation_id", fmt::format("F{}", n)}};
    auto r = client.Post(admin + "/webhook/checkin", "application/json", common::WriteJSON(body), adminKey);
    if (!ok(r)) {
      std::fprintf(stderr, "filling the activity log failed: %s\n", why(r).c_str());
      return 1;
    }
  }

  const auto began = Clock::now();
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - began).count(); };
  Sample atStart, atEnd;  // after the warm-up, at the end
  {
    std::vector<int> ports;
    for (const std::string& base : {gateway, admin, connector})
      ports.push_back(std::stoi(base.substr(base.rfind(':') + 1)));
    HeldConnections holding(ports, held, stop);

    // Mews: every 500 ms a room changes: a free one gets a guest, an occupied one's guest leaves.
    int turn = 0;
    Paced mewsLoad(stop, 500ms, [&] {
      const int room = (turn++ * 7) % kRooms;
      auto& id = stayIn[static_cast<std::size_t>(room)];
      common::Result<sim::MewsSimulator::Webhook> sent;
      if (id.empty()) {
        id = newStay(room, false);
        sent = mews.CheckIn(id);
      } else {
        sent = mews.CheckOut(id);
        id.clear();
      }
      webhooks.Count(sent && sent->status == 200, sent ? fmt::format("status {}", sent->status) : sent.error().message);
    });
    // The board every 5 s.
    Paced boardLoad(stop, 5s, [&] {
      auto r = client.Get(connector + "/api/rooms/status", connectorKey);
      board.Count(ok(r), why(r));
    });
    // Gateway actions, five a second, in turn: a stay, a message, a wake-up call and the lists.
    int action = 0;
    Paced actionLoad(stop, 200ms, [&] {
      const int n = action++;
      const std::string room = std::to_string(900 + (n / 6) % 20);  // one room for a whole turn
      Json body;
      switch (n % 6) {
        case 0:
          body = {{"action", "checkin"}, {"room", room}, {"guest", "Soak Guest"}};
          break;
        case 1:
          body = {{"action", "message"}, {"room", room}, {"message", fmt::format("Hello {}", n)}};
          break;
        case 2:
          body = {{"action", "get_messages"}, {"room", room}};
          break;
        case 3:
          body = {{"action", "schedule_wakeup"},
                  {"room", room},
                  {"wakeup_time", "2030-01-01 07:30"},
                  {"wakeup_id", fmt::format("W{}", n)}};
          break;
        case 4:
          body = {{"action", "cancel_wakeup"}, {"room", room}, {"wakeup_id", fmt::format("W{}", n - 1)}};
          break;
        default:
          body = {{"action", "checkout"}, {"room", room}};
          break;
      }
      auto r = client.Post(gateway + "/cmnd-api.php", "application/json", common::WriteJSON(body));
      const bool done = ok(r) && common::GetBool(common::ParseJSON(r->body).value_or(Json()), "success", false);
      actions.Count(done, why(r));
    });
    // The check-in admin's stay webhooks, two a second, check-in then check-out.
    int stay = 0;
    Paced stayLoad(stop, 500ms, [&] {
      const int n = stay++;
      const std::string room = std::to_string(800 + (n / 2) % 20);
      const bool in = n % 2 == 0;
      const Json body = in ? Json{{"mews_room", room},
                                  {"guest_name", fmt::format("Stay {}", n)},
                                  {"reservation_id", fmt::format("S{}", n)}}
                           : Json{{"mews_room", room}, {"reservation_id", fmt::format("S{}", n - 1)}};
      auto r = client.Post(admin + (in ? "/webhook/checkin" : "/webhook/checkout"), "application/json",
                           common::WriteJSON(body), adminKey);
      stays.Count(ok(r), why(r));
    });

    std::this_thread::sleep_for(warmUp);
    const auto first = sampleOf(pid, since());
    if (!first) {
      std::fprintf(stderr, "cannot read /proc/%d\n", static_cast<int>(pid));
      stop = true;
      return 1;
    }
    print("start", *first);
    Sample last = *first;
    const auto end = began + std::chrono::seconds(seconds);
    auto nextSample = Clock::now() + 60s;
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::min<Clock::duration>(1s, end - Clock::now()));
      if (Clock::now() >= nextSample && Clock::now() < end) {
        if (auto s = sampleOf(pid, since())) print("", *s);
        nextSample += 60s;
      }
    }
    if (auto s = sampleOf(pid, since())) last = *s;
    print("end", last);
    const double rssGrowth = static_cast<double>(last.rssKiB) - static_cast<double>(first->rssKiB);
    std::printf(
        "growth   over %.0f s: rss %+.1f MiB (%+.1f%%), threads %+lld, open files %+lld (%d held connections open)\n",
        last.seconds - first->seconds, rssGrowth / 1024.0, 100.0 * rssGrowth / static_cast<double>(first->rssKiB),
        static_cast<long long>(last.threads) - static_cast<long long>(first->threads),
        static_cast<long long>(last.openFiles) - static_cast<long long>(first->openFiles), holding.Open());
    atStart = *first;
    atEnd = last;
    stop = true;
    std::printf("held connections opened in all: %ld\n", holding.Opened());
  }
  for (Tally* t : {&webhooks, &board, &actions, &stays}) {
    std::printf("%-40s %7ld requests, %5ld failed%s%s\n", t->name.c_str(), t->made.load(), t->failed.load(),
                t->lastFailure.empty() ? "" : "; last: ", t->lastFailure.c_str());
  }
  std::printf("CMND documents received: %zu\n", cmnd.Documents().size());
  if (table.On()) {
    long failed = 0;
    for (Tally* t : {&webhooks, &board, &actions, &stays}) failed += t->failed.load();
    const auto mib = [](double kib) { return kib / 1024.0; };
    table.Add("resident memory under a mixed load on all three services",
              fmt::format("{:.1f} MB", mib(static_cast<double>(atEnd.rssKiB))), "-", "-",
              fmt::format("after {:.0f} s of mixed load and {} held connections; {:+.1f} MB since the warm-up; {} "
                          "requests failed",
                          atEnd.seconds, held,
                          mib(static_cast<double>(atEnd.rssKiB) - static_cast<double>(atStart.rssKiB)), failed));
  }
  return 0;
}
