// Resident memory of velmaro at rest, with all three services started and
// both peers configured over verified TLS with trust files of their own: the
// CMND simulator behind the gateway, the Mews simulator behind the connector.
// The figure is taken once the first reconciliation has come round: a stay
// checked in at Mews has reached its TV (Mews read over TLS, the check-in
// forwarded through the check-in admin and the gateway to CMND over TLS), so
// both TLS clients hold their trust, connections and session state.
//
//   bench_idle_memory [--table]
//
// Prints VmRSS (after a settling pause, and the lowest of a few readings a
// second apart), VmHWM and the process's thread count.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmnd_sim.h"
#include "common/clock.h"
#include "common/json.h"
#include "mews_sim.h"
#include "process_harness.h"
#include "table.h"

#include <fmt/format.h>

namespace {

using namespace std::chrono_literals;
using velmaro::common::Json;
using velmaro::sim::CMNDSimulator;
using velmaro::sim::MewsSimulator;
namespace harness = velmaro::harness;

// A "Name: <number> ..." line of /proc/<pid>/status; -1 when absent.
long statusField(pid_t pid, std::string_view name) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name)) return std::atol(line.c_str() + name.size());
  }
  return -1;
}

// Resident KiB by mapping of /proc/<pid>/smaps: each file by its name, the
// heap, and anonymous memory (thread stacks and mmap'd allocations), largest
// first.
std::vector<std::pair<std::string, long>> residentByMapping(pid_t pid) {
  std::ifstream smaps(fmt::format("/proc/{}/smaps", pid));
  std::map<std::string, long> sums;
  std::string line, current;
  while (std::getline(smaps, line)) {
    if (line.starts_with("Rss:")) {
      sums[current] += std::atol(line.c_str() + 4);
    } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(':') > 8) {
      // "start-end perms offset dev inode [name]"
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, name;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields >> std::ws, name);
      current = name.empty() ? "[anonymous]" : std::filesystem::path(name).filename().string();
    }
  }
  std::vector<std::pair<std::string, long>> out(sums.begin(), sums.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

struct Reading {
  long rss = -1, hwm = -1, threads = -1;
  long anon = -1, file = -1;  // of the process's own memory, and of mapped files (the libraries' pages)
  std::vector<std::pair<std::string, long>> parts;
};

// The lowest of a few VmRSS readings a second apart (one taken in the middle
// of a reconciliation left out), after a settling pause.
Reading settle(pid_t pid) {
  std::this_thread::sleep_for(2s);
  Reading r;
  for (int i = 0; i < 3; ++i) {
    const long kib = statusField(pid, "VmRSS:");
    if (r.rss < 0 || (kib >= 0 && kib < r.rss)) r.rss = kib;
    std::this_thread::sleep_for(1s);
  }
  r.parts = residentByMapping(pid);
  r.hwm = statusField(pid, "VmHWM:");
  r.threads = statusField(pid, "Threads:");
  r.anon = statusField(pid, "RssAnon:");
  r.file = statusField(pid, "RssFile:");
  return r;
}

void report(const velmaro::bench::TableRows& table, std::string_view what, std::string_view note, const Reading& r) {
  std::printf("%.*s: VmRSS %ld KiB (target <= 15 MB; RssAnon %ld, RssFile %ld), VmHWM %ld KiB, %ld threads\n",
              static_cast<int>(what.size()), what.data(), r.rss, r.anon, r.file, r.hwm, r.threads);
  std::printf("  resident by mapping (KiB):");
  for (std::size_t i = 0; i < r.parts.size() && i < 12; ++i) {
    std::printf(" %s %ld;", r.parts[i].first.c_str(), r.parts[i].second);
  }
  std::printf("\n");
  auto mb = [](long kib) { return static_cast<double>(kib) / 1024.0; };
  table.Add(what, fmt::format("{:.1f} MB", mb(r.rss)), "target 15 MB",
            velmaro::bench::TableRows::Ratio(mb(r.rss), 15.0),
            fmt::format("{}; of it {:.1f} MB mapped files (libraries); VmHWM {:.1f} MB, {} threads", note, mb(r.file),
                        mb(r.hwm), r.threads));
}

}  // namespace

int main(int argc, char** argv) {
  const auto table = velmaro::bench::TableRows::FromCommandLine(argc, argv);
  int rc = 0;

  // The peers configured but not reached: CMND's port closed, Mews at a
  // closed port (every call fails at once).
  {
    velmaro::testsupport::TempDir dir;
    auto proc = harness::VelmaroProcess::Start(harness::LoopbackConfig(dir.Path() + "/data"));
    report(table, "resident memory, idle, peers not reached", "VmRSS 2 s after start", settle(proc->Pid()));
  }

  CMNDSimulator cmnd;
  MewsSimulator mews;
  if (!cmnd.Start().has_value() || !mews.Start().has_value()) {
    std::fprintf(stderr, "bench_idle_memory: the simulators did not start\n");
    return 1;
  }
  const std::string customer = mews.AddCustomer(
      {.id = "", .firstName = "Ada", .lastName = "Idle", .languageCode = "en", .sex = "Female", .birthDate = {}});
  const auto now = velmaro::common::Now();
  MewsSimulator::Reservation stay;
  stay.state = "Started";
  stay.accountId = customer;
  stay.assignedResourceId = mews.AddResource({.name = "101"});
  stay.scheduledStartUtc = velmaro::common::UTCStamp(now - 24h);
  stay.scheduledEndUtc = velmaro::common::UTCStamp(now + 72h);
  mews.AddReservation(stay);

  velmaro::testsupport::TempDir dir;
  Json cfg = harness::LoopbackConfig(dir.Path() + "/data");
  // A trust file of its own for each peer, as a hotel has them (both name the
  // simulators' test authority).
  const std::string cmndCA = dir.Path() + "/cmnd-ca.pem", mewsCA = dir.Path() + "/mews-ca.pem";
  std::filesystem::copy_file(CMNDSimulator::TestCAFile(), cmndCA);
  std::filesystem::copy_file(MewsSimulator::TestCAFile(), mewsCA);
  harness::UseCMND(cfg, cmnd.Port(), cmndCA, "admin", "secret");
  cfg["checkin_admin"]["api_key"] = "admin-key";
  cfg["checkin_admin"]["fail_on_missing_mapping"] = false;
  cfg["checkin_admin"]["auto_create_mapping"] = true;
  harness::UseMews(cfg, {.platformAddress = mews.PlatformAddress(),
                         .caFile = mewsCA,
                         .clientToken = mews.GetOptions().clientToken,
                         .accessToken = mews.GetOptions().accessToken,
                         .webhookSecret = "webhook-secret",
                         .apiKey = "connector-key"});
  cfg["mewsconn"]["reconcile_interval_seconds"] = 1;

  auto proc = harness::VelmaroProcess::Start(cfg);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (cmnd.Documents().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (cmnd.Documents().empty()) {
    std::fprintf(stderr, "bench_idle_memory: the first reconciliation did not reach CMND\n%s\n",
                 proc->Stderr().c_str());
    rc = 1;
  } else {
    report(table, "resident memory, idle, CMND and Mews over verified TLS",
           "trust files for both peers, 2 s after the first reconciliation's check-in reached CMND",
           settle(proc->Pid()));
  }
  proc.reset();
  cmnd.Stop();
  return rc;
}
