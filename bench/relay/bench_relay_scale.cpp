// The relay at a hotel group's scale, with real nats-server on loopback:
//   bench_relay_scale HOTELS [NODES] [SECONDS] [RATE] [idle|slow|large|onekey COUNT]
// HOTELS hotels (1 to 10,000) each hold one waiting fetch (a long poll of
// 25 s, asked again as soon as it is answered, as the connector does; the
// first ones end spread over 20 s) while
// webhooks arrive at RATE a second (default 200) for SECONDS (default 15),
// spread over the hotels. NODES is 1 (default: one nats-server, one replica)
// or 3 (a three-node cluster, three replicas). Prints the time until the
// relay listens and until it is ready, webhook accept p50/p99 and errors,
// webhook -> hotel arrival p50/p99 and webhooks that never arrived, and the
// relay's resident memory and threads at the end of the run. With an attack,
// COUNT connections do that meanwhile (see Attackers), or COUNT fetches at
// once carry the first hotel's key.
//
// The hotels' connections are served by one epoll loop here; webhooks by a
// few sender threads. VELMARO_RELAY_BINARY names another velmaro to measure
// (an earlier build). Every address is on loopback; the run is bounded.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/http_client.h"
#include "common/json.h"
#include "process_harness.h"
#include "stats.h"

#include <fmt/format.h>

namespace {

using namespace std::chrono_literals;
using velmaro::common::Json;
using Clock = std::chrono::steady_clock;
namespace harness = velmaro::harness;

constexpr const char* kToken = "bench-token";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_relay_scale: %s\n", why.c_str());
  std::exit(1);
}

std::string hotelID(int i) { return fmt::format("bench-hotel-{:05}", i); }
std::string hotelKey(int i) { return fmt::format("bench-key-{:05}", i); }

// "VmRSS" in MiB and "Threads" of a process.
std::pair<double, int> memoryAndThreads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  double rss = 0;
  int threads = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) rss = std::atof(line.c_str() + 6) / 1024.0;
    if (line.starts_with("Threads:")) threads = std::atoi(line.c_str() + 8);
  }
  return {rss, threads};
}

// One hotel's connection: a fetch sent, its answer read, the next sent.
struct Conn {
  int fd = -1;
  uint32_t index = 0;
  int hotel = 0;
  std::string out;
  std::size_t sent = 0;
  std::string in;
  bool fetched = false;
};

class Hotels {
 public:
  // A fetch for each of `count` hotels, or (`onlyHotel` >= 0) `count`
  // fetches at once with the key of that one hotel.
  Hotels(int port, int count, int onlyHotel = -1) : port_(port), conns_(static_cast<std::size_t>(count)) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; ++i) {
      auto& c = conns_[static_cast<std::size_t>(i)];
      c.index = static_cast<uint32_t>(i);
      c.hotel = onlyHotel >= 0 ? onlyHotel : i;
      open(c);
    }
  }
  ~Hotels() {
    for (auto& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    ::close(ep_);
  }

  // Serves the connections until `stop`; records when each webhook id arrived.
  void Run(const std::atomic<bool>& stop) {
    std::vector<epoll_event> events(256);
    while (!stop) {
      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < n; ++i) {
        Conn& c = conns_[events[static_cast<std::size_t>(i)].data.u32];
        if ((events[static_cast<std::size_t>(i)].events & (EPOLLERR | EPOLLHUP)) != 0) {
          reopen(c);
          continue;
        }
        if ((events[static_cast<std::size_t>(i)].events & EPOLLOUT) != 0) write(c);
        if ((events[static_cast<std::size_t>(i)].events & EPOLLIN) != 0) read(c);
      }
      // Connections closed by the relay (or refused) come again slowly.
      const auto now = Clock::now();
      if (now - lastRetry_ > 200ms) {
        lastRetry_ = now;
        for (auto& c : conns_) {
          if (c.fd < 0) open(c);
        }
      }
    }
  }

  std::map<long, Clock::time_point> TakeArrivals() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  long Answers() const { return answers_.load(); }
  long Errors() const { return errors_.load(); }
  long Reopened() const { return reopened_.load(); }

 private:
  void open(Conn& c) {
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return;
    const int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u32 = c.index;
    epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    c.in.clear();
    queueFetch(c);
  }

  void reopen(Conn& c) {
    if (c.fd >= 0) {
      epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
    }
    c.fd = -1;
    ++reopened_;
  }

  // The first fetch of each hotel waits 6 to 25 s, later ones 25 s: the
  // hotels' long polls end spread over time, as those of connectors started
  // at different times do, not all in the same second.
  void queueFetch(Conn& c) {
    const int wait = c.fetched ? 25 : 25 - static_cast<int>(c.index % 20);
    c.fetched = true;
    c.out = fmt::format("GET /hotels/{}/events?wait={} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: {}\r\n\r\n",
                        hotelID(c.hotel), wait, hotelKey(c.hotel));
    c.sent = 0;
    write(c);
  }

  void write(Conn& c) {
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      c.sent += static_cast<std::size_t>(n);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = c.index;
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void read(Conn& c) {
    char buf[65536];
    while (true) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n == 0) {
        reopen(c);
        return;
      }
      if (n < 0) break;
      c.in.append(buf, static_cast<std::size_t>(n));
    }
    while (true) {
      const auto headEnd = c.in.find("\r\n\r\n");
      if (headEnd == std::string::npos) return;
      std::string head = c.in.substr(0, headEnd);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
      const auto cl = head.find("content-length:");
      const std::size_t length = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 15, nullptr, 10);
      if (c.in.size() < headEnd + 4 + length) return;
      const bool ok = head.starts_with("http/1.1 200");
      const std::string body = c.in.substr(headEnd + 4, length);
      const bool closing = head.find("connection: close") != std::string::npos;
      c.in.erase(0, headEnd + 4 + length);
      const auto now = Clock::now();
      ++answers_;
      if (!ok) {
        ++errors_;
      } else if (auto json = velmaro::common::ParseJSON(body)) {
        std::lock_guard lock(mu_);
        for (const auto& m : (*json)["messages"]) {
          const auto hook = velmaro::common::ParseJSON(m.value("body", "")).value_or(Json::object());
          const long id = hook.value("Seq", -1L);
          if (id >= 0) arrived_.try_emplace(id, now);
        }
      }
      if (closing) {
        reopen(c);
        return;
      }
      if (!ok) std::this_thread::sleep_for(1ms);  // a refusal is not asked again in a tight loop
      queueFetch(c);
    }
  }

  int port_;
  int ep_;
  std::vector<Conn> conns_;
  std::mutex mu_;
  std::map<long, Clock::time_point> arrived_;
  std::atomic<long> answers_{0}, errors_{0}, reopened_{0};
  Clock::time_point lastRetry_ = Clock::now();
};

// Connections that hold a place at the relay without being Mews or a hotel:
// "idle" (connected, nothing sent), "slow" (a webhook's head without the
// Token, its body a byte a second), "large" (the Token and a body of 2 MB,
// sent slowly). Each one the relay closes is opened again.
class Attackers {
 public:
  Attackers(int port, std::string kind, int count)
      : port_(port), kind_(std::move(kind)), fds_(static_cast<std::size_t>(count), -1) {}
  ~Attackers() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Run(const std::atomic<bool>& stop) {
    while (!stop) {
      for (auto& fd : fds_) {
        if (fd >= 0) {
          char buf[4096];
          const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::close(fd);
            fd = -1;
            ++closed_;
          } else if (kind_ != "idle") {
            (void)::send(fd, "0", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          }
        }
        if (fd < 0) fd = open();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kind_ == "idle" ? 200 : 1000));
    }
  }
  long Closed() const { return closed_.load(); }

 private:
  int open() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    std::string head;
    if (kind_ == "slow") {
      head = "POST /webhook/mews?Token=guess HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n{";
    } else if (kind_ == "large") {
      head = std::string("POST /webhook/mews?Token=") + kToken +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\n" + std::string(60000, ' ');
    }
    if (!head.empty()) (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return fd;
  }

  int port_;
  std::string kind_;
  std::vector<int> fds_;
  std::atomic<long> closed_{0};
};

}  // namespace

int main(int argc, char** argv) {
  const int hotels = std::clamp(argc > 1 ? std::atoi(argv[1]) : 100, 1, 10'000);
  const int nodes = argc > 2 && std::atoi(argv[2]) == 3 ? 3 : 1;
  const int seconds = std::clamp(argc > 3 ? std::atoi(argv[3]) : 15, 2, 120);
  const int rate = std::clamp(argc > 4 ? std::atoi(argv[4]) : 200, 1, 2000);
  // What else goes on meanwhile: "idle", "slow" or "large" connections, or
  // "onekey" (that many fetches at once with the first hotel's key).
  const std::string attack = argc > 5 ? argv[5] : "";
  const int attackers = std::clamp(argc > 6 ? std::atoi(argv[6]) : 1000, 1, 10'000);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  // NATS: one node, or three in a cluster.
  const auto ports = harness::FreeLoopbackPorts(1 + 2 * nodes);
  std::vector<harness::TempDir> stores(static_cast<std::size_t>(nodes));
  std::vector<std::unique_ptr<harness::VelmaroProcess>> nats;
  Json servers = Json::array();
  for (int n = 0; n < nodes; ++n) {
    const int port = ports[static_cast<std::size_t>(1 + n)];
    std::vector<std::string> command = {VELMARO_NATS_SERVER,
                                        "-js",
                                        "-a",
                                        "127.0.0.1",
                                        "-p",
                                        std::to_string(port),
                                        "-sd",
                                        stores[static_cast<std::size_t>(n)].Path(),
                                        "-n",
                                        "node" + std::to_string(n)};
    if (nodes == 3) {
      std::string routes;
      for (int r = 0; r < 3; ++r) {
        routes += (routes.empty() ? "" : ",") +
                  ("nats://127.0.0.1:" + std::to_string(ports[static_cast<std::size_t>(1 + nodes + r)]));
      }
      command.insert(
          command.end(),
          {"--cluster_name", "bench", "--cluster",
           "nats://127.0.0.1:" + std::to_string(ports[static_cast<std::size_t>(1 + nodes + n)]), "--routes", routes});
    }
    nats.push_back(harness::VelmaroProcess::StartProgram(command));
    servers.push_back("nats://127.0.0.1:" + std::to_string(port));
  }
  for (int n = 0; n < nodes; ++n) {
    if (!harness::WaitForPort(ports[static_cast<std::size_t>(1 + n)])) die("nats-server did not start");
  }

  harness::TempDir dir;
  const std::string cfgPath = dir.Path() + "/relay.json";
  Json hotelList = Json::array();
  for (int i = 0; i < hotels; ++i) hotelList.push_back({{"enterprise_id", hotelID(i)}, {"key", hotelKey(i)}});
  const int relayPort = ports[0];
  const Json cfg = {{"listen", "127.0.0.1:" + std::to_string(relayPort)},
                    {"webhook_token", kToken},
                    {"nats_servers", servers},
                    {"replicas", nodes},
                    // No redelivery within the run: the hotels here do not acknowledge.
                    {"ack_wait_seconds", 3600},
                    {"hotels", hotelList}};
  if (!velmaro::common::WriteFileAtomic(cfgPath, cfg.dump(), 0600)) die("cannot write the configuration");
  const char* other = std::getenv("VELMARO_RELAY_BINARY");
  const auto started = Clock::now();
  auto relay = harness::VelmaroProcess::StartProgram(
      {other != nullptr && *other != '\0' ? other : harness::BinaryPath(), "relay", "--config", cfgPath});
  if (!harness::WaitForPort(relayPort, 600s)) die("the relay did not listen: " + relay->Stderr());
  const double listenS = std::chrono::duration<double>(Clock::now() - started).count();
  const std::string base = "http://127.0.0.1:" + std::to_string(relayPort);
  velmaro::common::HttpClient probe(velmaro::common::ClientOptions{.timeout = 5s, .caFile = ""});
  while (true) {
    auto r = probe.Get(base + "/ready");
    if (r && r->status == 200) break;
    if (Clock::now() - started > 600s) die("the relay did not become ready: " + relay->Stderr());
    std::this_thread::sleep_for(50ms);
  }
  const double readyS = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("hotels %d, NATS nodes %d: relay listening after %.2f s, ready after %.2f s\n", hotels, nodes, listenS,
              readyS);
  std::fflush(stdout);

  // Every hotel's fetch waiting; a few seconds for consumers made at first fetch.
  std::atomic<bool> stop{false};
  Hotels conns(relayPort, hotels);
  std::thread loop([&] { conns.Run(stop); });
  std::unique_ptr<Hotels> greedy;
  std::unique_ptr<Attackers> others;
  std::thread attackLoop;
  if (attack == "onekey") {
    greedy = std::make_unique<Hotels>(relayPort, attackers, 0);
    attackLoop = std::thread([&] { greedy->Run(stop); });
  } else if (!attack.empty()) {
    others = std::make_unique<Attackers>(relayPort, attack, attackers);
    attackLoop = std::thread([&] { others->Run(stop); });
  }
  if (!attack.empty()) std::printf("meanwhile: %d %s\n", attackers, attack.c_str());
  std::this_thread::sleep_for(std::chrono::seconds(3 + hotels / 1000));

  // Webhooks at `rate`, spread over the hotels, each at its planned time.
  const std::string postURL = base + "/webhook/mews?Token=" + kToken;
  const long total = static_cast<long>(rate) * seconds;
  constexpr int kSenders = 32;
  std::vector<Clock::time_point> sentAt(static_cast<std::size_t>(total));
  std::vector<double> accept(static_cast<std::size_t>(total), -1);
  std::atomic<long> next{0}, refused{0}, timedOut{0};
  const auto begin = Clock::now() + 100ms;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&] {
      velmaro::common::HttpClient client(velmaro::common::ClientOptions{.timeout = 5s, .caFile = ""});
      for (long i = next++; i < total; i = next++) {
        std::this_thread::sleep_until(begin + std::chrono::microseconds(i * 1'000'000 / rate));
        // The greedy hotel's own webhooks are left out: the others' are measured.
        int hotel = static_cast<int>((i * 7919) % hotels);
        if (attack == "onekey" && hotel == 0 && hotels > 1) hotel = 1;
        const std::string body =
            Json{{"EnterpriseId", hotelID(hotel)},
                 {"Seq", i},
                 {"Events", Json::array({{{"Discriminator", "ServiceOrderUpdated"}, {"Value", {{"Id", i}}}}})}}
                .dump();
        const auto t0 = Clock::now();
        sentAt[static_cast<std::size_t>(i)] = t0;
        auto r = client.Post(postURL, "application/json", body);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!r) {
          ++timedOut;
        } else if (r->status != 200) {
          ++refused;
        } else {
          accept[static_cast<std::size_t>(i)] = ms;
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  const auto [rss, threads] = memoryAndThreads(relay->Pid());
  std::this_thread::sleep_for(3s);  // the last ones arrive
  stop = true;
  loop.join();
  if (attackLoop.joinable()) attackLoop.join();

  const auto arrivals = conns.TakeArrivals();
  std::vector<double> accepted, arrived;
  long lost = 0;
  for (long i = 0; i < total; ++i) {
    if (accept[static_cast<std::size_t>(i)] < 0) continue;
    accepted.push_back(accept[static_cast<std::size_t>(i)]);
    auto it = arrivals.find(i);
    if (it == arrivals.end()) {
      ++lost;
    } else {
      arrived.push_back(
          std::chrono::duration<double, std::milli>(it->second - sentAt[static_cast<std::size_t>(i)]).count());
    }
  }
  std::printf(
      "webhooks at %d/s for %d s: %zu of %ld accepted (%ld refused, %ld failed or timed out), accept p50 %.1f ms, "
      "p99 %.1f ms\n",
      rate, seconds, accepted.size(), total, refused.load(), timedOut.load(), velmaro::bench::Percentile(accepted, 0.5),
      velmaro::bench::Percentile(accepted, 0.99));
  std::printf("arrival at the hotel's waiting fetch: p50 %.1f ms, p99 %.1f ms; %ld accepted never arrived\n",
              velmaro::bench::Percentile(arrived, 0.5), velmaro::bench::Percentile(arrived, 0.99), lost);
  std::printf("fetch answers %ld (%ld not 200), hotel connections reopened %ld\n", conns.Answers(), conns.Errors(),
              conns.Reopened());
  std::printf("relay: resident %.0f MiB, %d threads\n", rss, threads);
  if (others) std::printf("%s connections closed by the relay: %ld\n", attack.c_str(), others->Closed());
  if (greedy) std::printf("greedy hotel's fetch answers: %ld\n", greedy->Answers());
  relay->Stop(10s);
  for (auto& n : nats) n->Stop();
  return 0;
}
