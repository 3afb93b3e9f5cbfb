// The demo's scenario for the Mews simulator: a small hotel and its afternoon.
#include "mews_demo.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/log.h"

#include <fmt/format.h>

namespace velmaro::sim {
namespace {

using common::PrintLine;

// The order of the checks matters: the error comes first because without a value there is no hook
// to read, and status counts only once the hook was neither dropped nor without an address. A
// status of 0 means no answer came.
std::string outcome(const common::Result<MewsSimulator::Webhook>& hook) {
  if (!hook) return hook.error().message;
  if (hook->dropped) return "webhook dropped";
  if (hook->url.empty()) return "no webhook address set";
  return hook->status == 0 ? "webhook not delivered" : fmt::format("webhook answered {}", hook->status);
}

}  // namespace

// A small hotel and its scripted afternoon: four arrivals, a guest who asks
// for another language, a room move and a departure, one step every `pace`.
void RunMewsDemo(MewsSimulator& sim, std::chrono::milliseconds pace,
                 const std::function<bool(std::chrono::milliseconds)>& wait) {
  using namespace std::chrono_literals;
  // The setup calls post no webhooks, so a receiver hears of this hotel only through the steps
  // below.
  const std::string standard = sim.AddCategory("Standard Double");
  const std::string suite = sim.AddCategory("Junior Suite");
  std::map<std::string, std::string> rooms;
  for (const char* name : {"101", "102", "103", "104", "105", "106", "107", "108"})
    rooms[name] = sim.AddRoom(name, standard);
  for (const char* name : {"201", "202"}) rooms[name] = sim.AddRoom(name, suite);

  // customer and reservation start empty and receive the simulator's ids in the loop below.
  struct Guest {
    const char* first;
    const char* last;
    const char* language;
    const char* sex;
    const char* room;
    int nights;
    std::string customer;
    std::string reservation;
  };
  // The steps pick guests by index and some texts spell out their rooms, so reordering this list
  // means changing those too.
  std::vector<Guest> guests = {
      {"Anna", "Berg", "sv-SE", "Female", "101", 1, "", ""},
      {"Lukas", "Meyer", "de-DE", "Male", "102", 3, "", ""},
      {"Sophie", "Martin", "fr-FR", "Female", "103", 2, "", ""},
      {"James", "Walker", "en-GB", "Male", "104", 4, "", ""},
  };
  // Read once, so all stays are counted from the same moment.
  const auto now = common::Now();
  for (auto& g : guests) {
    g.customer = sim.AddCustomer({.firstName = g.first, .lastName = g.last, .languageCode = g.language, .sex = g.sex});
    // Arrival was due two hours ago, and departure is 24 hours per night from now: 24 h for Anna,
    // 96 h for James.
    g.reservation = sim.AddReservation({.state = "Confirmed",
                                        .accountId = g.customer,
                                        .assignedResourceId = rooms[g.room],
                                        .scheduledStartUtc = common::UTCStamp(now - 2h),
                                        .scheduledEndUtc = common::UTCStamp(now + 24h * g.nights)});
  }
  PrintLine(fmt::format("mews-sim demo: {} rooms, {} confirmed arrivals; one step every {} s", rooms.size(),
                        guests.size(), pace.count() / 1000));

  auto name = [](const Guest& g) { return fmt::format("{} {}", g.first, g.last); };
  std::vector<std::pair<std::string, std::function<common::Result<MewsSimulator::Webhook>()>>> steps;
  // Each action keeps a reference to its guest inside the vector, so guests must not grow or be
  // reordered from here on. The text is made now; the call runs later.
  for (const auto& g : guests) {
    steps.emplace_back(fmt::format("check in {} ({}) to room {}", name(g), g.language, g.room),
                       [&sim, &g] { return sim.CheckIn(g.reservation); });
  }
  steps.emplace_back(
      fmt::format("{} now prefers en-US (Mews sends CustomerUpdated: reconciliation picks it up)", name(guests[1])),
      [&] { return sim.SetLanguage(guests[1].customer, "en-US"); });
  // Room 201 is free, as the guests hold 101 to 104, and it belongs to the other category.
  steps.emplace_back(fmt::format("move {} from room 103 to room 201", name(guests[2])),
                     [&] { return sim.MoveRoom(guests[2].reservation, rooms["201"]); });
  steps.emplace_back(fmt::format("check out {} from room 101", name(guests[0])),
                     [&] { return sim.CheckOut(guests[0].reservation); });

  for (const auto& [what, act] : steps) {
    // The pause comes before each step, the first included. With a pace of 12 s the seven steps
    // take at least 84 s. A false result means the program is stopping, so the demo ends without
    // its closing line.
    if (!wait(pace)) return;
    auto hook = act();
    // A failed step is only printed; the next one still runs.
    PrintLine(fmt::format("mews-sim demo: {} -> {}", what, outcome(hook)));
  }
  PrintLine("mews-sim demo: done; the simulator keeps serving");
}

}  // namespace velmaro::sim
