// The hotel group's relay with a real single-node nats-server on loopback:
//   bench_relay [SECONDS] [SAMPLES]
// 1. Webhooks per second the relay accepts, each answered 200 only after
//    JetStream acknowledged it, from 8 senders for SECONDS (default 5).
// 2. The time from a webhook's post to the relay until it arrives at a
//    hotel's fetch that was already waiting (a long poll, as the connector
//    does, over the same client), for SAMPLES webhooks (default 200): median
//    and p99.
// Every address is on loopback; the run is bounded in time and count.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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

constexpr const char* kToken = "bench-token";
constexpr const char* kHotel = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr const char* kKey = "bench-hotel-key";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_relay: %s\n", why.c_str());
  std::exit(1);
}

// The number travels as a decimal string in Events[0].Value.Id. The fetcher in main reads it back
// from there to match an arrival to its post, so both places must agree on the path.
std::string webhook(long n) {
  return Json{
      {"EnterpriseId", kHotel},
      {"IntegrationId", "bench"},
      {"Events", Json::array({{{"Discriminator", "ServiceOrderUpdated"}, {"Value", {{"Id", std::to_string(n)}}}}})}}
      .dump();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = std::clamp(argc > 1 ? std::atoi(argv[1]) : 5, 1, 60);
  const int samples = std::clamp(argc > 2 ? std::atoi(argv[2]) : 200, 10, 5000);
  namespace harness = velmaro::harness;

  harness::TempDir store;
  const auto ports = harness::FreeLoopbackPorts(2);
  auto nats = harness::VelmaroProcess::StartProgram(
      {VELMARO_NATS_SERVER, "-js", "-a", "127.0.0.1", "-p", std::to_string(ports[0]), "-sd", store.Path()});
  if (!harness::WaitForPort(ports[0])) die("nats-server did not start: " + nats->Stderr());

  harness::TempDir dir;
  const std::string cfgPath = dir.Path() + "/relay.json";
  const Json cfg = {{"listen", "127.0.0.1:" + std::to_string(ports[1])},
                    {"webhook_token", kToken},
                    {"nats_servers", {"nats://127.0.0.1:" + std::to_string(ports[0])}},
                    {"hotels", {{{"enterprise_id", kHotel}, {"key", kKey}}}}};
  if (!velmaro::common::WriteFileAtomic(cfgPath, cfg.dump(), 0600)) die("cannot write the configuration");
  auto relay = harness::VelmaroProcess::StartWithArgs({"relay", "--config", cfgPath});
  const std::string base = "http://127.0.0.1:" + std::to_string(ports[1]);
  velmaro::common::HttpClient probe(velmaro::common::ClientOptions{.timeout = 5s, .caFile = ""});
  const auto readyBy = Clock::now() + 20s;
  while (true) {
    auto r = probe.Get(base + "/ready");
    if (r && r->status == 200) break;
    if (Clock::now() > readyBy) die("the relay did not become ready: " + relay->Stderr());
    std::this_thread::sleep_for(50ms);
  }
  const std::string postURL = base + "/webhook/mews?Token=" + kToken;

  // 1. Accepted webhooks per second.
  constexpr int kSenders = 8;
  std::atomic<long> accepted{0}, failed{0}, next{0};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      velmaro::common::HttpClient client(velmaro::common::ClientOptions{.timeout = 10s, .caFile = ""});
      while (Clock::now() < end) {
        auto r = client.Post(postURL, "application/json", webhook(next++));
        (r && r->status == 200 ? accepted : failed)++;
      }
    });
  }
  for (auto& t : senders) t.join();
  std::printf(
      "webhooks accepted with JetStream acknowledgement: %.0f per second (%ld in %d s, %d senders, %ld failed)\n",
      static_cast<double>(accepted) / seconds, accepted.load(), seconds, kSenders, failed.load());
  std::fflush(stdout);

  // The backlog of the first measure is the hotel's too: taken and acknowledged first.
  velmaro::common::HttpClient hotel(velmaro::common::ClientOptions{.timeout = 40s, .caFile = ""});
  const std::string events = base + "/hotels/" + kHotel + "/events";
  auto ackAll = [&](const Json& messages) {
    Json tokens = Json::array();
    for (const auto& m : messages) tokens.push_back(m.value("ack", ""));
    if (!tokens.empty()) {
      (void)hotel.Post(base + "/hotels/" + kHotel + "/ack", "application/json", Json{{"ack", tokens}}.dump(),
                       {{"X-API-Key", kKey}});
    }
  };
  for (int round = 0; round < 100000; ++round) {
    auto r = hotel.Get(events + "?wait=0", {{"X-API-Key", kKey}});
    if (!r || r->status != 200) die("fetch failed");
    const Json messages = velmaro::common::ParseJSON(r->body).value_or(Json::object())["messages"];
    if (messages.empty()) break;
    ackAll(messages);
  }

  // 2. Latency to a waiting fetch.
  std::mutex mu;
  std::condition_variable cv;
  std::map<long, Clock::time_point> arrived;
  std::atomic<bool> stop{false};
  std::thread fetcher([&] {
    while (!stop) {
      auto r = hotel.Get(events + "?wait=25", {{"X-API-Key", kKey}});
      const auto now = Clock::now();
      if (!r || r->status != 200) continue;
      const Json messages = velmaro::common::ParseJSON(r->body).value_or(Json::object())["messages"];
      {
        std::lock_guard lock(mu);
        for (const auto& m : messages) {
          const Json body = velmaro::common::ParseJSON(m.value("body", "")).value_or(Json());
          arrived[std::stol(body["Events"][0]["Value"]["Id"].get<std::string>())] = now;
        }
      }
      cv.notify_all();
      ackAll(messages);
    }
  });
  velmaro::common::HttpClient mews(velmaro::common::ClientOptions{.timeout = 10s, .caFile = ""});
  std::vector<double> latencies;
  for (long i = 0; i < samples; ++i) {
    // The fetch is back waiting at the relay before the next webhook.
    std::this_thread::sleep_for(20ms);
    const long id = 1'000'000 + i;
    const auto sent = Clock::now();
    auto r = mews.Post(postURL, "application/json", webhook(id));
    if (!r || r->status != 200) die("webhook refused during the latency run");
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return arrived.contains(id); })) die("a webhook never reached the fetch");
    latencies.push_back(std::chrono::duration<double, std::milli>(arrived[id] - sent).count());
  }
  stop = true;
  (void)mews.Post(postURL, "application/json", webhook(-1));  // ends the last wait
  fetcher.join();
  std::printf("webhook posted -> at a waiting fetch: median %.2f ms, p99 %.2f ms (%d webhooks)\n",
              velmaro::bench::Percentile(latencies, 0.5), velmaro::bench::Percentile(latencies, 0.99), samples);
  relay->Stop();
  nats->Stop();
  return 0;
}
