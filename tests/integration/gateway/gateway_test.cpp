// The gateway in the real velmaro process: action API -> CAS -> SOAP to the
// simulated CMND over verified TLS -> room state file in the data directory.
#include <string>

#include "cmnd_sim.h"
#include "common/json.h"
#include "gateway_process.h"

#include <gtest/gtest.h>

namespace velmaro {
namespace {

using sim::CMNDSimulator;

// The steps build on each other: the check-in fills room 101, the second check-in is refused
// because of it, and the checkout ends the stay. Each step compares the reply with the state file,
// and the first and last also ask the simulator.
TEST_F(GatewayProcessTest, StaysTravelToCMNDAndIntoTheStateFile) {
  common::Json in = api({{"action", "checkin"}, {"room", "101"}, {"guest", "Anna"}, {"sex", "Female"}});
  EXPECT_EQ(in, (common::Json{
                    {"success", true}, {"error", nullptr}, {"http_code", 200}, {"room", "101"}, {"guest", "Anna"}}));
  EXPECT_TRUE(sim_.IsOccupied("101"));
  // Exactly one document after the first check-in: the CAS login that precedes the SOAP call is
  // not counted among the documents.
  ASSERT_EQ(sim_.Documents().size(), 1u);
  // The sex "Female" reaches CMND as the name prefix "Ms.".
  EXPECT_NE(sim_.Documents()[0].body.find("<ota:NamePrefix>Ms.</ota:NamePrefix>"), std::string::npos);
  common::Json state = stateFile();
  EXPECT_EQ(state["101"]["occupied"], true);
  EXPECT_EQ(state["101"]["guest_name"], "Anna");

  common::Json refused = api({{"action", "checkin"}, {"room", "101"}, {"guest", "Bo"}});
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["error"], "Room 101 is occupied");
  // A refused check-in must leave the stored stay alone, so the file still names Anna and not Bo.
  EXPECT_EQ(stateFile()["101"]["guest_name"], "Anna");

  common::Json out = api({{"action", "checkout"}, {"room", "101"}});
  EXPECT_EQ(out["success"], true);
  EXPECT_FALSE(sim_.IsOccupied("101"));
  EXPECT_EQ(stateFile()["101"]["occupied"], false);

  EXPECT_EQ(api({{"action", "test"}})["message"], "CAS authentication successful");
}

// A guest moved at the gateway is still her stay: the check-out that names
// her reservation clears the room she went to, and the room-state rows say
// what each TV shows throughout.
TEST_F(GatewayProcessTest, MovedStayKeepsItsReservationUntilItsCheckOut) {
  ASSERT_EQ(api({{"action", "checkin"},
                 {"room", "101"},
                 {"guest", "Anna"},
                 {"reservation_id", "R-7"},
                 {"language", "de-DE"},
                 {"checkin_date", "2025-03-14"},
                 {"checkout_date", "2025-03-16"}})["success"],
            true);
  const common::Json rooms{{"action", "get_all_rooms"}, {"rooms", {"101", "204"}}};
  common::Json rows = post("/cmnd-room-status.php", rooms);
  ASSERT_TRUE(rows.is_array()) << rows;
  EXPECT_EQ(rows[0]["language"], "de-DE");
  EXPECT_EQ(rows[0]["checkin_date"], "2025-03-14");
  EXPECT_EQ(rows[0]["checkout_date"], "2025-03-16");

  ASSERT_EQ(api({{"action", "roommove"}, {"old_room", "101"}, {"new_room", "204"}, {"guest", "Anna"}})["success"],
            true);
  rows = post("/cmnd-room-status.php", rooms);
  ASSERT_TRUE(rows.is_array()) << rows;
  EXPECT_EQ(rows[0]["occupied"], false);
  EXPECT_EQ(rows[0]["reservation_id"], "");
  EXPECT_EQ(rows[1]["occupied"], true);
  EXPECT_EQ(rows[1]["reservation_id"], "R-7");
  EXPECT_EQ(rows[1]["guest_name"], "Anna");
  EXPECT_EQ(rows[1]["checkout_date"], "2025-03-16");
  // The move's document carries the fixed language; the row says what the TV
  // was told, so a peer comparing it with the guest's sees the difference.
  const auto shown = sim_.Shows("204");
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(rows[1]["language"], shown->language);

  common::Json out = api({{"action", "checkout"}, {"room", "204"}, {"reservation_id", "R-7"}});
  EXPECT_EQ(out, (common::Json{{"success", true}, {"error", nullptr}, {"http_code", 200}, {"room", "204"}}));
  EXPECT_FALSE(sim_.IsOccupied("204"));
  EXPECT_EQ(stateFile()["204"]["occupied"], false);
}

TEST_F(GatewayProcessTest, ServesThePageAndNothingElseUnknown) {
  auto page = client_.Get(url("/"));
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>CMND Admin Panel</title>"), std::string::npos);

  auto missing = client_.Get(url("/admin"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
}

TEST_F(GatewayProcessTest, SecondProcessOnTheSameAddressEndsWithStatusOne) {
  // The same cfg_ means the same listen addresses, which the fixture's process already holds.
  // Status 1 also tells this exit apart from 127, which the harness child gives when the program
  // cannot be started.
  auto second = harness::VelmaroProcess::Start(cfg_);
  auto status = second->WaitExit();
  ASSERT_TRUE(status.has_value()) << "the second process kept running";
  EXPECT_EQ(*status, 1);
  // The first one still serves.
  EXPECT_EQ(api({{"action", "get_config"}})["success"], true);
}

}  // namespace
}  // namespace velmaro
