// Random schedules of a hotel's afternoon with every fault mixed in: guests
// check in (sharing rooms now and then), leave, move, change their names and
// languages, while Mews's webhooks are lost, repeated and re-ordered, CMND is
// down, velmaro is killed or loses its synced state. Once the faults heal,
// every TV shows a guest Mews shows in that room, greeted in her language,
// and the TVs of empty rooms are clear.
//
// Each schedule comes from a seed; a failure names the seed and the steps.
// VELMARO_SCHEDULE_SEED=<n> replays one seed in every instance.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "road_process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmaro {
namespace {

using namespace std::chrono_literals;
using common::Json;
using sim::CMNDSimulator;
using sim::MewsSimulator;

constexpr int kRooms = 6;
constexpr int kSteps = 40;
// Reconciliations allowed after healing before the TVs must be right.
constexpr int kHealingRuns = 4;

const char* const kLanguages[] = {"en-US", "de-DE", "fr-FR", "sv-SE", "nl-NL", "it-IT"};
const char* const kFirstNames[] = {"Anna", "Lukas", "Sophie", "James", "Mia", "Noah", "Eva", "Omar"};

unsigned seedFor(unsigned given) {
  if (const char* replay = std::getenv("VELMARO_SCHEDULE_SEED"); replay != nullptr && *replay != '\0') {
    return static_cast<unsigned>(std::strtoul(replay, nullptr, 10));
  }
  return given;
}

class ScheduleTest : public testing::RoadProcessTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  struct Guest {
    std::string reservation{};
    std::string customer{};
    std::string first{};
    std::string last{};
    std::string language{};
    std::string name() const { return first + " " + last; }
  };

  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[std::uniform_int_distribution<std::size_t>(0, N - 1)(random_)];
  }
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
  std::size_t index(const std::string& roomId) const {
    for (std::size_t i = 0; i < roomIds_.size(); ++i) {
      if (roomIds_[i] == roomId) return i;
    }
    return 0;
  }

  // Mews's state of a reservation and its room's name ("" when unassigned).
  std::pair<std::string, std::string> atMews(const Guest& g) const {
    const auto r = mews_.GetReservation(g.reservation);
    if (!r) return {"", ""};
    const auto name = roomNames_.find(common::GetString(*r, "AssignedResourceId"));
    return {common::GetString(*r, "State"), name == roomNames_.end() ? "" : name->second};
  }
  // The guests Mews shows as checked in, by room name.
  std::map<std::string, std::vector<const Guest*>> inHouse() const {
    std::map<std::string, std::vector<const Guest*>> rooms;
    for (const auto& g : guests_) {
      auto [state, room] = atMews(g);
      if (state == "Started" && !room.empty()) rooms[room].push_back(&g);
    }
    return rooms;
  }
  std::vector<Guest*> started() {
    std::vector<Guest*> out;
    for (auto& g : guests_) {
      if (atMews(g).first == "Started") out.push_back(&g);
    }
    return out;
  }

  // What is wrong on the TVs now, one line a room; empty when all is right.
  std::vector<std::string> wrongTVs() const {
    std::vector<std::string> wrong;
    const auto mews = inHouse();
    for (const auto& [id, room] : roomNames_) {
      const std::optional<CMNDSimulator::TVStay> tv = cmnd_.Shows(room);
      const auto staying = mews.find(room);
      if (staying == mews.end()) {
        if (tv) wrong.push_back(fmt::format("{}: shows {} ({}), Mews has nobody", room, tv->guest, tv->language));
        continue;
      }
      std::string want;
      bool right = false;
      for (const Guest* g : staying->second) {
        want += fmt::format("{}{} ({})", want.empty() ? "" : " or ", g->name(), g->language);
        right = right || (tv && tv->guest == g->name() && tv->language == g->language);
      }
      if (!right) {
        wrong.push_back(fmt::format("{}: shows {}, Mews has {}", room,
                                    tv ? fmt::format("{} ({})", tv->guest, tv->language) : "nobody", want));
      }
    }
    return wrong;
  }

  void note(std::string step) { history_.push_back(std::move(step)); }
  std::string history() const {
    std::string out;
    for (std::size_t i = 0; i < history_.size(); ++i) out += fmt::format("\n  {:2}. {}", i + 1, history_[i]);
    return out;
  }

  void checkIn(const std::string& roomId, const char* what) {
    Guest g{.first = pick(kFirstNames), .last = "G" + std::to_string(guests_.size()), .language = pick(kLanguages)};
    g.customer = guest(g.first, g.last, g.language);
    g.reservation = stay(roomId, g.customer, false);
    (void)mews_.CheckIn(g.reservation);
    note(fmt::format("{} {} ({}) in {}", what, g.name(), g.language, roomNames_.at(roomId)));
    guests_.push_back(std::move(g));
  }

  // One reconciliation whose checked-in listing comes back empty or partial
  // (reads by id tell the truth): it clears no TV of a guest Mews still shows
  // in that room. Only rooms whose TV showed such a guest before are judged,
  // once the webhooks' runs in flight are over, and only while CMND answers.
  void oddListing(MewsSimulator::Fault fault) {
    std::this_thread::sleep_for(300ms);
    std::set<std::string> greeted;  // rooms whose TV shows a guest Mews shows there
    for (const auto& [room, staying] : inHouse()) {
      const auto tv = cmnd_.Shows(room);
      for (const Guest* g : staying) {
        if (tv && tv->guest == g->name()) greeted.insert(room);
      }
    }
    mews_.AddFault({.fault = fault, .listingOnly = true, .count = 1});
    (void)roomStatus();
    mews_.ClearFaults();
    const bool empty = fault == MewsSimulator::Fault::EmptyListing;
    note(fmt::format("the board is opened with a checked-in listing that comes back {}", empty ? "empty" : "partial"));
    const auto still = inHouse();
    for (const auto& room : greeted) {
      if (!still.contains(room) || cmnd_.Shows(room)) continue;
      ADD_FAILURE() << (empty ? "an empty" : "a partial") << " listing cleared the TV of room " << room
                    << " while Mews shows its guest in; steps:" << history();
    }
  }

  void restartAfter(const char* what) {
    ASSERT_NO_FATAL_FAILURE(restartVelmaro());
    note(what);
  }

  std::mt19937 random_;
  std::map<std::string, std::string> roomNames_;  // Mews resource id -> room name
  std::vector<std::string> roomIds_;
  std::vector<Guest> guests_;
  std::vector<std::string> history_;
};

TEST_P(ScheduleTest, AfterHealingEveryTVShowsMewsGuestInHerLanguage) {
  const unsigned seed = seedFor(GetParam());
  SCOPED_TRACE(fmt::format("seed {} (VELMARO_SCHEDULE_SEED={} replays it)", seed, seed));
  std::fprintf(stderr, "schedule from seed %u\n", seed);
  random_.seed(seed);

  startVelmaro(0);  // reconciliations only when the board asks
  for (int i = 0; i < kRooms; ++i) {
    const std::string name = std::to_string(101 + i);
    const std::string id = mews_.AddRoom(name);
    roomNames_[id] = name;
    roomIds_.push_back(id);
  }

  int cmndBackIn = -1;  // steps until CMND answers again; -1: it does
  int releaseIn = -1;   // steps until held webhooks go out, newest first; -1: none held
  for (int step = 0; step < kSteps; ++step) {
    if (cmndBackIn >= 0 && cmndBackIn-- == 0) {
      cmnd_.SetFault(CMNDSimulator::Fault::None);
      note("CMND answers again");
    }
    if (releaseIn >= 0 && releaseIn-- == 0) {
      mews_.ReleaseWebhooks(/*reverse=*/true);
      note("held webhooks delivered, newest first");
    }

    const std::vector<Guest*> staying = started();
    const int kind = static_cast<int>(below(staying.empty() ? 2 : 14));
    switch (kind) {
      case 0:
      case 1:
      case 2:
        checkIn(roomIds_[below(roomIds_.size())], "check in");
        break;
      case 3: {  // a second guest in a room with a guest in it
        const Guest& host = *staying[below(staying.size())];
        checkIn(common::GetString(*mews_.GetReservation(host.reservation), "AssignedResourceId"), "share: check in");
        break;
      }
      case 4:
      case 5: {
        Guest& g = *staying[below(staying.size())];
        (void)mews_.CheckOut(g.reservation);
        note(fmt::format("check out {} from {}", g.name(), atMews(g).second));
        break;
      }
      case 6: {
        Guest& g = *staying[below(staying.size())];
        const std::string from = atMews(g).second;
        const std::string here = common::GetString(*mews_.GetReservation(g.reservation), "AssignedResourceId");
        std::string to = roomIds_[below(roomIds_.size())];
        if (to == here) to = roomIds_[(below(roomIds_.size() - 1) + 1 + index(here)) % roomIds_.size()];
        (void)mews_.MoveRoom(g.reservation, to);
        note(fmt::format("move {} from {} to {}", g.name(), from, roomNames_.at(to)));
        break;
      }
      case 7: {
        Guest& g = *staying[below(staying.size())];
        const std::string before = g.name();
        g.first = pick(kFirstNames);
        g.last += "x";
        (void)mews_.SetName(g.customer, g.first, g.last);
        note(fmt::format("rename {} to {}", before, g.name()));
        break;
      }
      case 8: {
        Guest& g = *staying[below(staying.size())];
        g.language = pick(kLanguages);
        (void)mews_.SetLanguage(g.customer, g.language);
        note(fmt::format("{} now speaks {}", g.name(), g.language));
        break;
      }
      case 9:
        (void)roomStatus();
        note("the board is opened (a reconciliation)");
        break;
      default: {  // a fault
        switch (below(7)) {
          case 0:
            mews_.AddFault({.fault = MewsSimulator::Fault::DropWebhooks, .count = 1});
            note("the next webhook is lost");
            break;
          case 1:
            mews_.SetWebhookResend(chance(0.5) ? std::optional(300ms) : std::nullopt);
            note("webhooks repeated (on or off)");
            break;
          case 2:
            if (releaseIn < 0) {
              mews_.HoldWebhooks();
              releaseIn = 1 + static_cast<int>(below(3));
              note("webhooks held");
            }
            break;
          case 3:
            if (cmndBackIn < 0) {
              cmnd_.SetFault(CMNDSimulator::Fault::RefuseConnections);
              cmndBackIn = 1 + static_cast<int>(below(4));
              note("CMND down");
            }
            break;
          case 4:
            ::kill(proc_->Pid(), SIGKILL);
            proc_->Stop();
            ASSERT_NO_FATAL_FAILURE(restartAfter("velmaro killed and started again"));
            break;
          case 5: {
            proc_->Stop();
            std::filesystem::remove(dataDir() + "/synced_state.json");
            note("velmaro stopped, synced_state.json deleted");
            if (chance(0.5)) {  // a change while it is down: its webhook finds nobody
              Guest& g = *staying[below(staying.size())];
              g.language = pick(kLanguages);
              (void)mews_.SetLanguage(g.customer, g.language);
              note(fmt::format("{} now speaks {}", g.name(), g.language));
            }
            ASSERT_NO_FATAL_FAILURE(restartAfter("velmaro started again"));
            break;
          }
          case 6:
            oddListing(chance(0.5) ? MewsSimulator::Fault::EmptyListing : MewsSimulator::Fault::PartialListing);
            break;
        }
        break;
      }
    }
  }

  // Healing: CMND up, Mews's webhooks as documented, nothing held.
  cmnd_.SetFault(CMNDSimulator::Fault::None);
  mews_.ClearFaults();
  mews_.SetWebhookResend(std::nullopt);
  mews_.ReleaseWebhooks();
  note("healed");
  std::this_thread::sleep_for(1s);  // the webhooks' runs in flight end

  std::vector<std::string> wrong = wrongTVs();
  int runs = 0;
  while (!wrong.empty() && runs < kHealingRuns) {
    EXPECT_EQ(roomStatus().status, 200);
    ++runs;
    std::this_thread::sleep_for(300ms);
    wrong = wrongTVs();
  }
  EXPECT_TRUE(wrong.empty()) << "after " << runs << " reconciliations:\n  " << ::testing::PrintToString(wrong)
                             << "\nsteps:" << history() << "\ncmnd-room-state.json: "
                             << common::ReadFile(dataDir() + "/cmnd-room-state.json").value_or("<missing>")
                             << "\nsynced_state.json: "
                             << common::ReadFile(dataDir() + "/synced_state.json").value_or("<missing>");
  std::fprintf(stderr, "seed %u: %zu guests, right after %d reconciliations\n", seed, guests_.size(), runs);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ScheduleTest, ::testing::Values(3u, 6u, 9u, 11u, 18u, 23u),
                         [](const ::testing::TestParamInfo<unsigned>& param) {
                           return "Seed" + std::to_string(param.param);
                         });

}  // namespace
}  // namespace velmaro
