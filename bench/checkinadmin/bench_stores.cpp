// Latency of the check-in admin's file stores: LogEvent on logs of 100 and
// 1000 events (in steady state and after an outside change to the file), and
// GetMapping/SetMapping on tables of 100, 1000 and 5000 rooms. Prints medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include "checkinadmin/activity_log.h"
#include "checkinadmin/room_mapping.h"
#include "common/files.h"
#include "common/json.h"

namespace ca = velmaro::checkinadmin;
namespace fs = std::filesystem;
using velmaro::common::Json;

namespace {

struct Figures {
  double median;
  double p90;
  double cpuMedian;  // this thread's CPU time: what the call costs on a busy machine
};

double cpuMillis() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Runs `body` `runs` times, with `prepare` (untimed) before each run.
Figures measure(int runs, const std::function<void()>& prepare, const std::function<void()>& body) {
  std::vector<double> ms, cpu;
  for (int i = 0; i < runs; ++i) {
    if (prepare) prepare();
    const double cpuStart = cpuMillis();
    const auto start = std::chrono::steady_clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cpu.push_back(cpuMillis() - cpuStart);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10], cpu[cpu.size() / 2]};
}

// A check-in as the stay webhook records it.
void logTypical(ca::ActivityLog& log, int n) {
  const std::string room = std::to_string(100 + n % 300);
  (void)log.LogEvent(
      ca::Event{.Type = "checkin",
                .MewsRoom = room,
                .CMNDRoom = Json("1" + room),
                .GuestName = "Anna Example",
                .ReservationID = "5f1c2a9e-7d3b-4c1e-9a52-0b7e4d6c8f1" + std::to_string(n % 10),
                .Status = "success",
                .Error = nullptr,
                .CMNDResponse =
                    Json{{"success", true}, {"error", nullptr}, {"http_code", 200}, {"message", "Check-in successful"}},
                .ExtraData = Json{{"language", "en"},
                                  {"sex", "F"},
                                  {"checkin_date", "2025-03-14"},
                                  {"checkout_date", "2025-03-16"},
                                  {"auto_created_mapping", false}}});
}

void print(const std::string& what, const Figures& f) {
  std::puts(fmt::format("{:<42} median {:8.3f} ms   p90 {:8.3f} ms   cpu median {:8.3f} ms", what, f.median, f.p90,
                        f.cpuMedian)
                .c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("velmaro-bench-ca-{}", ::getpid());
  fs::create_directories(dir);
  constexpr int kRuns = 60;

  // Activity log: seed files of 100 and 1000 events once, restore before each run.
  for (int size : {100, 1000}) {
    const std::string file = (dir / fmt::format("activity-{}.json", size)).string();
    ca::ActivityLog log(file);
    for (int i = 0; i < size; ++i) logTypical(log, i);
    const std::string seed = *velmaro::common::ReadFile(file);
    std::printf("activity.json with %d events: %zu bytes\n", size, seed.size());
    int n = 0;
    // Steady state: the log is the only writer, as in service.
    print(fmt::format("LogEvent on {} events", size), measure(kRuns, nullptr, [&] { logTypical(log, n++); }));
    // After an outside change to the file (a hand edit, a restore): the call
    // must read and re-render everything.
    const auto cold = measure(
        kRuns, [&] { (void)velmaro::common::WriteFileAtomic(file, seed); }, [&] { logTypical(log, n++); });
    print(fmt::format("LogEvent on {} events, file changed", size), cold);
  }
  {
    const std::string file = (dir / "activity-1000.json").string();
    ca::ActivityLog log(file);
    print("GetStatistics on 1000 events", measure(kRuns, nullptr, [&] { (void)log.GetStatistics(); }));
    print("GetRecentEvents(50) on 1000 events", measure(kRuns, nullptr, [&] { (void)log.GetRecentEvents(50); }));
  }

  // Room mapping: tables of growing size, lookups of an existing room.
  for (int size : {100, 1000, 5000}) {
    const std::string file = (dir / fmt::format("mappings-{}.json", size)).string();
    ca::RoomMapping mapping(file);
    std::vector<Json> items;
    for (int i = 0; i < size; ++i) {
      items.push_back(Json{{"mews_room", fmt::format("Room {}", 1000 + i)},
                           {"cmnd_room", std::to_string(1000 + i)},
                           {"description", fmt::format("Floor {}, wing A", i / 50)}});
    }
    (void)mapping.ImportMappings(items, true);
    int n = 0;
    const auto f =
        measure(kRuns, nullptr, [&] { (void)mapping.GetMapping(fmt::format("Room {}", 1000 + (n++ * 7) % size)); });
    print(fmt::format("GetMapping on {} mappings", size), f);
    print(fmt::format("SetMapping on {} mappings", size),
          measure(kRuns / 3, nullptr, [&] { (void)mapping.SetMapping("Room 1000", "1000", "changed"); }));
  }

  fs::remove_all(dir);
  return 0;
}
