// What a TV shows is what the connector goes by: after a lost record, an
// odd listing, a shared room or a Mews that keeps it waiting, every TV ends
// greeting the guest Mews has in the room, in her language, and the board
// names that guest. The real velmaro process between the Mews and CMND
// simulators.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mewsconn_process.h"

#include <gtest/gtest.h>

namespace velmaro {
namespace {

using namespace std::chrono_literals;
using common::Json;
using sim::MewsSimulator;

class TVTruthTest : public testing::MewsconnProcessTest {
 protected:
  // Checked in through Mews with its webhook.
  std::string arrive(const std::string& room, const std::string& customer) {
    const std::string id = stay(room, customer, false);
    EXPECT_TRUE(mews_.CheckIn(id).has_value());
    return id;
  }
  // Stopped, its synced state deleted; started again after `meanwhile`.
  void loseTheRecord(const std::function<void()>& meanwhile = {}) {
    proc_->Stop();
    std::filesystem::remove(dir_.Path() + "/data/synced_state.json");
    if (meanwhile) meanwhile();
    restartVelmaro();
  }
  // The guest the board names for a room ("" for none).
  std::string boardGuest(const std::string& room) {
    auto reply = roomStatus();
    EXPECT_EQ(reply.status, 200);
    const Json body = common::ParseJSON(reply.body).value_or(Json());
    for (const Json& r : body.value("rooms", Json::array())) {
      if (r.value("name", "") == room) return r["guest"].is_object() ? r["guest"].value("name", "") : "";
    }
    return "";
  }
  // The last check-in document of the room's TV.
  std::string lastGreeting(const std::string& room) const { return tvState()[room]; }
};

// A language changed while the record was lost reaches the TV at the next
// run, with one greeting more; the run after it sends nothing.
TEST_F(TVTruthTest, ALanguageChangedWhileTheRecordWasLostReachesTheTV) {
  startVelmaro();
  const std::string anna = guest("Anna", "Berg", "en-US");
  arrive(mews_.AddRoom("101"), anna);
  ASSERT_TRUE(eventually([&] { return tvGreets("101", "Berg"); }));
  ASSERT_NE(lastGreeting("101").find(R"(Language="en-US")"), std::string::npos) << lastGreeting("101");

  loseTheRecord([&] { ASSERT_TRUE(mews_.SetLanguage(anna, "de-DE").has_value()); });
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_NE(lastGreeting("101").find(R"(Language="de-DE")"), std::string::npos) << lastGreeting("101");
  EXPECT_TRUE(tvGreets("101", "Berg"));
  EXPECT_EQ(greetings("101"), 2);
  const auto after = mark();
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_TRUE(since(after).empty());
}

// After a lost record, a second guest's webhook for a room whose TV greets
// the first does not greet the second over her: the stay on the TV is
// recorded, and later runs keep it.
TEST_F(TVTruthTest, ASharersWebhookAfterALostRecordKeepsTheGuestOnTheTV) {
  startVelmaro();
  const std::string room = mews_.AddRoom("102");
  arrive(room, guest("Cara", "Moss", "en-GB"));
  ASSERT_TRUE(eventually([&] { return tvGreets("102", "Moss"); }));

  loseTheRecord();
  arrive(room, guest("Dan", "Holt", "en-GB"));
  ASSERT_TRUE(proc_->WaitForStderr({"[mewsconn] Processing 1 reservation updates"}));
  settle();
  EXPECT_TRUE(proc_->WaitForStderr({"is already on its TV; recorded without a forward"}));
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_TRUE(tvGreets("102", "Moss"));
  EXPECT_EQ(greetings("102"), 1);
}

// A well-formed but empty listing of checked-in stays clears no TV, however
// few the stays; a guest who really left is cleared by the next run.
TEST_F(TVTruthTest, AnEmptyListingClearsNoTVAndARealDepartureIsCleared) {
  startVelmaro();
  std::vector<std::string> stays;
  for (const char* room : {"201", "202", "203"})
    stays.push_back(stay(mews_.AddRoom(room), guest("G", room, "en"), true));
  EXPECT_EQ(roomStatus().status, 200);
  const auto greeted = mark();
  ASSERT_EQ(greeted, 6u) << "each room cleared and greeted";

  mews_.AddFault({.fault = MewsSimulator::Fault::EmptyListing, .count = 1});
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_TRUE(since(greeted).empty()) << "nobody cleared, nobody greeted again";

  mews_.AddFault({.fault = MewsSimulator::Fault::DropWebhooks});
  ASSERT_TRUE(mews_.CheckOut(stays[1]).has_value());
  EXPECT_EQ(roomStatus().status, 200);
  EXPECT_EQ(since(greeted), (std::vector<std::string>{"HTNG_HotelCheckOutNotifRQ 202"}));
  for (const char* room : {"201", "203"}) EXPECT_FALSE(tvCleared(room)) << room;
}

// While a run waits out Mews's Retry-After, the board does not wait for it;
// meanwhile check-ins followed at once by their check-outs, in twenty rooms,
// end with every TV cleared.
TEST_F(TVTruthTest, TheBoardAnswersWhileMewsKeepsARunWaiting) {
  startVelmaro();
  const std::string anna = stay(mews_.AddRoom("301"), guest("Anna", "Berg", "en"), true);
  EXPECT_EQ(roomStatus().status, 200);

  mews_.AddFault({.fault = MewsSimulator::Fault::RateLimited,
                  .operation = "reservations/getAll/2023-06-06",
                  .retryAfterSeconds = 8,
                  .count = 1});
  mews_.NotifyReservations({anna});
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : mews_.Requests("reservations/getAll/2023-06-06")) {
      if (r.status == 429) return true;
    }
    return false;
  }));
  common::HttpClient impatient(common::ClientOptions{.timeout = 3s, .caFile = ""});
  auto reply = impatient.Get(url("/api/rooms/status"), {{"X-API-Key", testing::kConnectorKey}});
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  const Json board = common::ParseJSON(reply->body).value_or(Json());
  EXPECT_EQ(board.value("occupied", -1), 1);
  EXPECT_TRUE(tvGreets("301", "Berg"));

  std::atomic<bool> done = false;
  std::thread refresher([&] {
    while (!done) {
      std::ignore = impatient.Get(url("/api/rooms/status"), {{"X-API-Key", testing::kConnectorKey}});
      std::this_thread::sleep_for(50ms);
    }
  });
  for (int i = 0; i < 20; ++i) {
    const std::string id = stay(mews_.AddRoom(std::to_string(401 + i)), guest("G", std::to_string(i), "en"), false);
    ASSERT_TRUE(mews_.CheckIn(id).has_value());
    ASSERT_TRUE(mews_.CheckOut(id).has_value());
  }
  ASSERT_TRUE(proc_->WaitForStderr({"asking again in 8000 ms"}));
  std::this_thread::sleep_for(8s);
  settle();
  done = true;
  refresher.join();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(tvCleared(std::to_string(401 + i))) << i;
  EXPECT_TRUE(tvGreets("301", "Berg"));
}

// Two guests sharing a room: the board names the one its TV greets, on
// every refresh, whatever order Mews lists them in.
TEST_F(TVTruthTest, TheBoardNamesTheGuestOnTheTVOfASharedRoom) {
  startVelmaro();
  const std::string room = mews_.AddRoom("501");
  stay(room, guest("Anna", "Berg", "en"), true);
  stay(room, guest("Bo", "Li", "en"), true);
  const std::string first = boardGuest("501");
  ASSERT_TRUE(first == "Anna Berg" || first == "Bo Li") << first;
  const std::string last = first.substr(first.find(' ') + 1);
  EXPECT_TRUE(tvGreets("501", last)) << "the board names " << first;
  for (bool newestFirst : {true, false, true}) {
    mews_.SetNewestFirst(newestFirst);
    EXPECT_EQ(boardGuest("501"), first);
  }
  EXPECT_EQ(greetings("501"), 1);
}

}  // namespace
}  // namespace velmaro
