// Killed with SIGKILL again and again while it writes, velmaro loses nothing
// it acknowledged, leaves every data file whole, and after a restart and one
// reconciliation the TVs show what Mews shows.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "road_process.h"

#include <gtest/gtest.h>

namespace velmaro {
namespace {

using namespace std::chrono_literals;
using common::Json;

class KillTest : public testing::RoadProcessTest {};

TEST_F(KillTest, RepeatedKillsUnderLoadLoseNothingAcknowledged) {
  constexpr int kRounds = 6;
  constexpr int kMewsRooms = 40;
  constexpr int kStayWorkers = 3;
  constexpr int kStaysPerWorker = 100;  // with the connector's forwards, well under the log's 1,000 events
  const unsigned seed = std::random_device{}();
  std::fprintf(stderr, "kill moments from seed %u\n", seed);
  std::mt19937 random(seed);

  startVelmaro(1);                               // a background reconciliation every second
  std::map<std::string, std::string> roomNames;  // Mews resource id -> room name
  std::set<std::string> mewsRooms;
  Json mapping = Json::array();
  std::vector<std::string> reservations;
  for (int i = 0; i < kMewsRooms; ++i) {
    const std::string name = std::to_string(101 + i);
    const std::string id = mews_.AddRoom(name);
    roomNames[id] = name;
    mewsRooms.insert(name);
    mapping.push_back({{"mews_room", name}, {"cmnd_room", name}});
    reservations.push_back(stay(id, guest("Group", "No" + std::to_string(i), "en-GB"), false));
  }
  auto imported = adminPost("/api/mappings/import", {{"mappings", mapping}});
  ASSERT_TRUE(imported && imported->status == 200);

  std::size_t cutShort = 0;  // writes found cut short after a kill (counted again while left)
  std::mutex ackMu;
  std::map<std::string, std::string> acknowledged;  // event id -> "<type> <room>"

  // Stay webhooks straight to the check-in admin, in rooms Mews does not
  // know (each mapped on its first stay): events, mapping and room state.
  auto stayWebhooks = [&](std::stop_token stop, int worker) {
    for (int n = 0; n < kStaysPerWorker && !stop.stop_requested(); ++n) {
      const std::string room = "D" + std::to_string(worker) + "-" + std::to_string(n % 7);
      const bool in = (n / 7) % 2 == 0;
      Json body{{"mews_room", room}, {"reservation_id", "D-" + std::to_string(worker) + "-" + std::to_string(n % 7)}};
      if (in) body["guest_name"] = "Walk In " + std::to_string(n);
      auto reply = adminPost(in ? "/webhook/checkin" : "/webhook/checkout", body);
      if (reply && reply->status == 200) {
        const Json answer = common::ParseJSON(reply->body).value_or(Json());
        std::lock_guard lock(ackMu);
        acknowledged[common::GetString(answer, "event_id")] = (in ? "checkin " : "checkout ") + room;
      } else {
        std::this_thread::sleep_for(30ms);  // down: try the next one a little later
      }
    }
  };
  // Imports and single edits of mappings Mews does not use.
  auto mappingEdits = [&](std::stop_token stop) {
    for (int n = 0; !stop.stop_requested(); ++n) {
      if (n % 2 == 0) {
        Json items = Json::array();
        for (int k = 0; k < 10; ++k) {
          items.push_back({{"mews_room", "M" + std::to_string(k)}, {"cmnd_room", "T" + std::to_string(n)}});
        }
        (void)adminPost("/api/mappings/import", {{"mappings", items}});
      } else {
        (void)adminPost("/api/mappings", {{"mews_room", "E"}, {"cmnd_room", "E-" + std::to_string(n)}});
      }
      std::this_thread::sleep_for(20ms);
    }
  };
  // The group arrives through Mews's webhooks; now and then a guest leaves.
  auto groupArrival = [&](std::stop_token) {
    std::deque<std::string> inHouse;
    for (std::size_t next = 0; next < reservations.size(); ++next) {
      (void)mews_.CheckIn(reservations[next]);
      inHouse.push_back(reservations[next]);
      if (next % 4 == 3) {
        (void)mews_.CheckOut(inHouse.front());
        inHouse.pop_front();
      }
      std::this_thread::sleep_for(120ms);
    }
  };
  // The board: a reconciliation, and a save of the synced state, each time.
  auto board = [&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      (void)client_.Get(url("/api/rooms/status"), {{"X-API-Key", testing::kConnectorKey}});
      std::this_thread::sleep_for(150ms);
    }
  };

  {
    std::vector<std::jthread> load;  // asked to stop and joined on the way out, failed or not
    for (int w = 0; w < kStayWorkers; ++w) load.emplace_back(stayWebhooks, w);
    load.emplace_back(mappingEdits);
    load.emplace_back(groupArrival);
    load.emplace_back(board);

    std::uniform_int_distribution<int> moment(300, 1200);
    for (int round = 0; round < kRounds; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
      ::kill(proc_->Pid(), SIGKILL);
      proc_->Stop();
      const auto bad = unreadableDataFiles();
      EXPECT_TRUE(bad.empty()) << "after kill " << round << ": " << ::testing::PrintToString(bad);
      cutShort += unfinishedWrites().size();
      ASSERT_NO_FATAL_FAILURE(restartVelmaro());
    }
  }

  // One reconciliation after the last restart: the TVs of Mews's rooms show
  // exactly the guests Mews shows as checked in.
  EXPECT_EQ(roomStatus().status, 200);
  const std::set<std::string> expected = checkedInAtMews(reservations, roomNames);
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(occupiedAtCMND(mewsRooms), expected);

  // Every stay acknowledged with 200 is in the activity log on disk.
  const auto onDisk = activityOnDisk();
  std::size_t missing = 0;
  for (const auto& [id, what] : acknowledged) {
    if (!onDisk.contains(id)) {
      ++missing;
      ADD_FAILURE() << "acknowledged but not logged: " << id << " (" << what << ")";
    }
  }
  EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged";
  EXPECT_GT(acknowledged.size(), 50u) << "the load ran";
  std::fprintf(stderr, "%zu stays acknowledged, %zu guests in at the end, %zu writes seen cut short\n",
               acknowledged.size(), expected.size(), cutShort);

  // What the kills' cut-short writes left is gone once a later start finds
  // it old enough to be nobody's write in progress: the data directory
  // holds its data files and nothing else.
  proc_->Stop();
  const auto leftovers = unfinishedWrites();
  for (const auto& file : leftovers) {
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }
  ASSERT_NO_FATAL_FAILURE(restartVelmaro());
  if (!leftovers.empty()) {
    EXPECT_TRUE(proc_->WaitForStderr({"unfinished writes of", "left by an earlier run"}));
  }
  proc_->Stop();
  EXPECT_TRUE(unfinishedWrites().empty()) << ::testing::PrintToString(unfinishedWrites());
  const auto bad = unreadableDataFiles();
  EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
}

}  // namespace
}  // namespace velmaro
