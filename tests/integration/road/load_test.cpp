// Many requests at once lose nothing and do nothing twice: stay webhooks
// each leave one event and the right TVs occupied, concurrent mapping
// writers leave the last writer's result, and board requests racing the
// background reconciliation greet and clear each guest once.
#include <latch>
#include <map>
#include <mutex>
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

class LoadTest : public testing::RoadProcessTest {
 protected:
  // Check-in documents CMND received per room.
  std::map<std::string, int> checkInsAtCMND() const {
    std::map<std::string, int> count;
    for (const auto& d : cmnd_.Documents()) {
      if (d.message == "HTNG_HotelCheckInNotifRQ") ++count[d.room];
    }
    return count;
  }
};

// A hundred rooms, three stays each, all rooms at once: even rooms see a
// guest replaced and then leave, odd rooms see a guest leave and the next
// arrive.
TEST_F(LoadTest, ConcurrentStayWebhooksLeaveOneEventEachAndTheRightRoomsOccupied) {
  constexpr int kRooms = 100;
  startVelmaro();
  struct Step {
    const char* path;
    const char* reservation;
  };
  const Step kEven[] = {{"/webhook/checkin", "A"}, {"/webhook/checkin", "B"}, {"/webhook/checkout", "B"}};
  const Step kOdd[] = {{"/webhook/checkin", "A"}, {"/webhook/checkout", "A"}, {"/webhook/checkin", "B"}};

  std::mutex mu;
  std::map<std::string, std::string> events;  // event id -> room
  std::vector<std::string> failures;
  std::latch start(kRooms);
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kRooms; ++i) {
      senders.emplace_back([&, i] {
        const std::string room = "L" + std::to_string(100 + i);
        start.arrive_and_wait();
        for (const Step& step : i % 2 == 0 ? kEven : kOdd) {
          Json body{{"mews_room", room}, {"reservation_id", room + step.reservation}};
          if (std::string(step.path) == "/webhook/checkin") body["guest_name"] = "Guest " + room + step.reservation;
          auto reply = adminPost(step.path, body);
          std::lock_guard lock(mu);
          if (!reply || reply->status != 200) {
            failures.push_back(room + " " + step.path + ": " + (reply ? reply->body : reply.error().message));
            continue;
          }
          events[common::GetString(common::ParseJSON(reply->body).value_or(Json()), "event_id")] = room;
        }
      });
    }
  }
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  EXPECT_EQ(events.size(), 3u * kRooms) << "one distinct event per webhook";

  // The log on disk holds each event once, and nothing else.
  auto text = common::ReadFile(dataDir() + "/activity.json");
  ASSERT_TRUE(text.has_value());
  const Json log = common::ParseJSON(*text).value_or(Json());
  ASSERT_TRUE(log.contains("events")) << *text;
  std::map<std::string, int> logged;
  for (const auto& e : log["events"]) ++logged[common::GetString(e, "id")];
  EXPECT_EQ(logged.size(), log["events"].size()) << "an event logged twice";
  for (const auto& [id, room] : events) EXPECT_EQ(logged[id], 1) << id << " in " << room;
  EXPECT_EQ(log["events"].size(), 3u * kRooms);

  // CMND and the gateway's room state agree: odd rooms occupied, even free.
  std::set<std::string> expected;
  std::set<std::string> all;
  for (int i = 0; i < kRooms; ++i) {
    all.insert("L" + std::to_string(100 + i));
    if (i % 2 == 1) expected.insert("L" + std::to_string(100 + i));
  }
  EXPECT_EQ(occupiedAtCMND(all), expected);
  auto stateText = common::ReadFile(dataDir() + "/cmnd-room-state.json");
  ASSERT_TRUE(stateText.has_value());
  const Json state = common::ParseJSON(*stateText).value_or(Json());
  std::set<std::string> recorded;
  for (const auto& [room, record] : state.items()) {
    if (common::GetBool(record, "occupied", false)) recorded.insert(room);
  }
  EXPECT_EQ(recorded, expected);
}

// Editors each own a room and import threads each own ten: whatever the
// interleaving, every room ends with its writer's last value, in the file
// and in the service's answer.
TEST_F(LoadTest, ConcurrentMappingWritersLeaveTheLastWritersResult) {
  constexpr int kEditors = 4;
  constexpr int kImporters = 4;
  constexpr int kWrites = 25;
  startVelmaro();
  std::mutex mu;
  std::vector<std::string> failures;
  auto check = [&](const common::HttpResult& reply, const std::string& what) {
    if (reply && reply->status == 200) return;
    std::lock_guard lock(mu);
    failures.push_back(what + ": " + (reply ? reply->body : reply.error().message));
  };
  std::latch start(kEditors + kImporters);
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kEditors; ++t) {
      writers.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int n = 0; n < kWrites; ++n) {
          const std::string room = "E" + std::to_string(t);
          check(
              adminPost("/api/mappings",
                        {{"mews_room", room}, {"cmnd_room", room + "-" + std::to_string(n)}, {"description", "edit"}}),
              room);
        }
      });
    }
    for (int t = 0; t < kImporters; ++t) {
      writers.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int n = 0; n < kWrites; ++n) {
          Json items = Json::array();
          for (int k = 0; k < 10; ++k) {
            const std::string room = "I" + std::to_string(t) + "-" + std::to_string(k);
            items.push_back({{"mews_room", room}, {"cmnd_room", room + "-" + std::to_string(n)}});
          }
          check(adminPost("/api/mappings/import", {{"mappings", items}}), "import " + std::to_string(t));
        }
      });
    }
  }
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);

  std::map<std::string, std::string> expected;
  for (int t = 0; t < kEditors; ++t) expected["E" + std::to_string(t)] = "E" + std::to_string(t) + "-24";
  for (int t = 0; t < kImporters; ++t) {
    for (int k = 0; k < 10; ++k) {
      const std::string room = "I" + std::to_string(t) + "-" + std::to_string(k);
      expected[room] = room + "-24";
    }
  }
  auto text = common::ReadFile(dataDir() + "/room_mappings.json");
  ASSERT_TRUE(text.has_value());
  auto file = common::ParseJSON(*text);
  ASSERT_TRUE(file.has_value()) << *text;
  auto reply = adminGet("/api/mappings");
  ASSERT_TRUE(reply && reply->status == 200);
  const Json served = common::ParseJSON(reply->body).value_or(Json())["mappings"];
  for (const auto& [name, table] : {std::pair<std::string, Json>{"file", (*file)["mappings"]}, {"reply", served}}) {
    SCOPED_TRACE(name);
    std::map<std::string, std::string> found;
    for (const auto& [room, entry] : table.items()) found[room] = common::GetString(entry, "cmnd_room");
    EXPECT_EQ(found, expected);
  }
}

// Sixty guests found at once by many board requests racing the background
// runs: each greeted once; ten leave unannounced: each cleared once.
TEST_F(LoadTest, ConcurrentBoardRequestsForwardNoStayTwice) {
  constexpr int kGuests = 60;
  constexpr int kBoards = 8;
  startVelmaro(1);
  mews_.AddFault({.fault = sim::MewsSimulator::Fault::DropWebhooks});  // only reconciliation finds them
  std::vector<std::string> stays;
  std::set<std::string> rooms;
  for (int i = 0; i < kGuests / 2; ++i) {
    const std::string room = std::to_string(600 + i);
    rooms.insert(room);
    stays.push_back(stay(mews_.AddRoom(room), guest("Early", std::to_string(i), "en-GB"), true));
  }

  std::mutex mu;
  std::vector<long> statuses;
  // kBoards threads asking `requests` times each; joined when the result goes.
  auto boards = [&](int requests) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kBoards; ++t) {
      threads.emplace_back([&, requests] {
        for (int n = 0; n < requests; ++n) {
          auto reply = client_.Get(url("/api/rooms/status"), {{"X-API-Key", testing::kConnectorKey}});
          std::lock_guard lock(mu);
          statuses.push_back(reply ? reply->status : 0);
          std::this_thread::sleep_for(100ms);
        }
      });
    }
    return threads;
  };

  {
    auto running = boards(6);
    // The second half arrives while the boards run.
    for (int i = kGuests / 2; i < kGuests; ++i) {
      const std::string room = std::to_string(600 + i);
      rooms.insert(room);
      stays.push_back(stay(mews_.AddRoom(room), guest("Late", std::to_string(i), "en-GB"), true));
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_EQ(occupiedAtCMND(rooms), rooms);
  for (const auto& room : rooms) EXPECT_EQ(checkInsAtCMND()[room], 1) << room;

  const std::size_t before = mark();
  std::set<std::string> left;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(mews_.CheckOut(stays[static_cast<std::size_t>(i * 5)]).has_value());
    left.insert(std::to_string(600 + i * 5));
  }
  { auto running = boards(4); }
  EXPECT_EQ(roomStatus().status, 200);
  std::map<std::string, int> checkOuts;
  for (const auto& d : since(before)) {
    EXPECT_TRUE(d.starts_with("HTNG_HotelCheckOutNotifRQ ")) << d;
    ++checkOuts[d.substr(d.find(' ') + 1)];
  }
  for (const auto& room : left) EXPECT_EQ(checkOuts[room], 1) << room;
  EXPECT_EQ(checkOuts.size(), left.size());
  std::set<std::string> staying;
  for (const auto& room : rooms) {
    if (!left.contains(room)) staying.insert(room);
  }
  EXPECT_EQ(occupiedAtCMND(rooms), staying);
  for (long status : statuses) EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace velmaro
