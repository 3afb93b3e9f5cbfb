// What /metrics costs, in two figures:
//
// 1. Render() of a registry filled as a busy hotel fills it: request counters
//    of the three services (15 routes x 6 statuses), CMND exchanges (8 actions
//    x 3 outcomes, counted and timed in 12 latency buckets), Mews calls (10
//    operations x 3 outcomes, counted, and timed per operation), and about 20
//    gauges with the process figures read on each scrape. Median and p99 of
//    many renders; the target is under 1 ms.
// 2. One count on the request path: Counter::Inc and Histogram::Observe on
//    an existing series, through a kept reference and through With().
//
//   bench_metrics [renders]   (default 2000, at most 100000)
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/metrics.h"

namespace metrics = velmaro::common::metrics;
using Clock = std::chrono::steady_clock;

namespace {

struct Filled {
  metrics::Family<metrics::Counter>* requests;
  metrics::Family<metrics::Histogram>* exchanges;
};

Filled fill(metrics::Registry& r) {
  metrics::AddProcessMetrics(r, "1.2.0", "0123456789abcdef");
  auto& requests = r.AddCounter("velmaro_http_requests_total", "HTTP requests answered, by service, route and status.",
                                {"service", "route", "status"});
  const std::vector<std::pair<const char*, std::vector<const char*>>> routes = {
      {"cmnd-soap", {"/cmnd-api.php", "/cmnd-room-status.php", "/htng-receiver.php", "/api/room-state", "/admin"}},
      {"checkin-admin", {"/api/mapping", "/webhook/stay", "/api/activity", "/api/checkin", "/dashboard"}},
      {"mewsconn", {"/webhook/mews", "/api/rooms/status", "/api/reconcile", "/api/synced", "/dashboard"}},
  };
  for (const auto& [service, paths] : routes) {
    for (const char* path : paths) {
      for (const char* status : {"200", "204", "400", "401", "404", "500"}) {
        requests.With({service, path, status}).Inc(static_cast<double>(std::rand() % 100000));
      }
    }
  }

  auto& exchanges = r.AddCounter("velmaro_cmnd_exchanges_total", "Exchanges with CMND, by action and outcome.",
                                 {"action", "outcome"});
  auto& exchangeTime = r.AddHistogram("velmaro_cmnd_exchange_seconds", "Time of one exchange with CMND.",
                                      metrics::LatencyBuckets(), {"action", "outcome"});
  for (const char* action : {"checkin", "checkout", "modify", "message", "wakeup", "welcome", "probe", "ticket"}) {
    for (const char* outcome : {"ok", "refused", "failed"}) {
      exchanges.With({action, outcome}).Inc(1234);
      auto& h = exchangeTime.With({action, outcome});
      for (int i = 0; i < 200; ++i) h.Observe(0.001 * (std::rand() % 3000));
    }
  }

  auto& calls = r.AddCounter("velmaro_mews_calls_total", "Calls to the Mews API, by operation and outcome.",
                             {"operation", "outcome"});
  auto& callTime = r.AddHistogram("velmaro_mews_call_seconds", "Time of one call to Mews.", metrics::LatencyBuckets(),
                                  {"operation"});
  for (const char* op : {"reservations/getAll", "customers/getAll", "resources/getAll", "services/getAll",
                         "configuration/get", "resourceCategories/getAll", "resourceCategoryAssignments/getAll",
                         "companies/getAll", "reservations/getAll/2023-06-06", "bills/getAll"}) {
    for (const char* outcome : {"ok", "rate_limited", "failed"}) calls.With({op, outcome}).Inc(42);
    for (int i = 0; i < 50; ++i) callTime.With({op}).Observe(0.002 * (std::rand() % 2000));
  }

  // Gauges: queue depths, retry backlog, mapping sizes, sync states.
  for (int i = 0; i < 15; ++i) {
    r.AddGauge(fmt::format("velmaro_state_{}", i), "A figure of one service's state.").With({}).Set(i * 3.5);
  }
  return {&requests, &exchangeTime};
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

template <class F>
double nsPerOp(long ops, F&& op) {
  const auto start = Clock::now();
  for (long i = 0; i < ops; ++i) op(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(ops);
}

}  // namespace

int main(int argc, char** argv) {
  const long renders = argc > 1 ? std::clamp(std::atol(argv[1]), 1L, 100000L) : 2000L;
  metrics::Registry r;
  const Filled filled = fill(r);

  const std::string page = r.Render();
  const auto lines = std::count(page.begin(), page.end(), '\n');
  fmt::print("registry of a busy hotel: {} lines, {} bytes per scrape\n", lines, page.size());

  // Wall time and this thread's CPU time: on a shared machine the wall
  // time's tail is mostly the scheduler, the CPU time's is the render.
  std::vector<double> wallUs, cpuUs;
  wallUs.reserve(static_cast<size_t>(renders));
  cpuUs.reserve(static_cast<size_t>(renders));
  size_t bytes = 0;
  for (long i = 0; i < renders; ++i) {
    const double cpuStart = threadCpuUs();
    const auto start = Clock::now();
    bytes += r.Render().size();
    wallUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    cpuUs.push_back(threadCpuUs() - cpuStart);
  }
  fmt::print("Render(), {} renders (process figures read each time), {:.1f} MB in all\n", renders,
             static_cast<double>(bytes) / 1e6);
  fmt::print("  median                {:8.1f} us wall {:8.1f} us CPU\n", percentile(wallUs, 0.5),
             percentile(cpuUs, 0.5));
  fmt::print("  p99                   {:8.1f} us wall {:8.1f} us CPU   target < 1000 us\n", percentile(wallUs, 0.99),
             percentile(cpuUs, 0.99));

  constexpr long kOps = 5'000'000;
  auto& counter = filled.requests->With({"cmnd-soap", "/cmnd-api.php", "200"});
  auto& histogram = filled.exchanges->With({"checkin", "ok"});
  const metrics::Labels counterLabels = {"cmnd-soap", "/cmnd-api.php", "200"};
  const metrics::Labels histogramLabels = {"checkin", "ok"};
  fmt::print("one count on an existing series, {} ops each\n", kOps);
  fmt::print("  Counter::Inc          {:8.1f} ns/op\n", nsPerOp(kOps, [&](long) { counter.Inc(); }));
  fmt::print("  Histogram::Observe    {:8.1f} ns/op\n",
             nsPerOp(kOps, [&](long i) { histogram.Observe(0.001 * static_cast<double>(i % 4000)); }));
  fmt::print("  With() + Inc          {:8.1f} ns/op\n",
             nsPerOp(kOps, [&](long) { filled.requests->With(counterLabels).Inc(); }));
  fmt::print("  With() + Observe      {:8.1f} ns/op\n", nsPerOp(kOps, [&](long i) {
               filled.exchanges->With(histogramLabels).Observe(0.001 * static_cast<double>(i % 4000));
             }));
  return 0;
}
