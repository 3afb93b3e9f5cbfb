/*
 * Checks how a room's state is written to JSON and read back, both as single rows and as the
 * request and reply that carry them. Literal JSON fixes the written keys, while round trips and
 * hand-made rows check the reader. Much turns on whether the updated time is set at all, because
 * that decides which keys are written and whether the room counts as known.
 */
#include "contracts/room_state.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmaro::contracts {
namespace {

TEST(GatewayRoomState, WrittenAndReadBackUnchanged) {
  // The second row has an empty updated time and the third has none. They must come back as
  // different values, so the written form has to keep "" apart from null.
  const GatewayRoomState kRows[] = {
      GatewayRoomState{.RoomID = "1101",
                       .Occupied = true,
                       .GuestName = "Ann <Lee>",
                       .ReservationID = "r-1",
                       .Updated = "2025-03-14T09:26:53+01:00",
                       .Language = "de-DE",
                       .CheckinDate = "2025-03-14",
                       .CheckoutDate = "2025-03-16"},
      GatewayRoomState{.RoomID = "1102", .Updated = ""},
      GatewayRoomState{},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(common::WriteJSON(Json(row)));
    EXPECT_EQ(common::ParseJSON(common::WriteJSON(Json(row)))->get<GatewayRoomState>(), row);
  }
  EXPECT_EQ(Json(GatewayRoomState{.RoomID = "9"}), Json::parse(R"({"room_id":"9","occupied":false,"guest_name":"",
      "reservation_id":"","updated":null})"))
      << "a room without a record: the older keys only, \"updated\" null";
  // With the updated time set, the language and both dates are written even when empty. Compare
  // the row above, where the same room without it gets five keys instead of eight.
  EXPECT_EQ(Json(GatewayRoomState{.RoomID = "9", .Updated = "t"}),
            Json::parse(R"({"room_id":"9","occupied":false,"guest_name":"",
      "reservation_id":"","updated":"t","language":"","checkin_date":"","checkout_date":""})"));
  // Being known depends on the time being present, not on its text, so an empty string is enough.
  EXPECT_FALSE(GatewayRoomState{}.Known());
  EXPECT_TRUE(GatewayRoomState{.Updated = ""}.Known());
}

// Rows from a gateway that kept no language and dates, and rows the reader
// did not write: a key of another JSON type keeps its default.
TEST(GatewayRoomState, ReadsByJSONTypeWithDefaults) {
  struct Case {
    const char* name;
    const char* row;
    GatewayRoomState want;
  };
  // Expected rows name only the fields that were read, and the rest stand for the defaults. In the
  // wrong types case "updated":5 leaves the time unset, so that row equals a default one and is
  // not known.
  const Case kCases[] = {
      {"a row without the language and dates",
       R"({"room_id":"1101","occupied":true,"guest_name":"Ann","reservation_id":"r-1","updated":"t"})",
       GatewayRoomState{
           .RoomID = "1101", .Occupied = true, .GuestName = "Ann", .ReservationID = "r-1", .Updated = "t"}},
      {"no record", R"({"room_id":"1102","occupied":false,"guest_name":"","reservation_id":"","updated":null})",
       GatewayRoomState{.RoomID = "1102"}},
      {"wrong types keep defaults",
       R"({"room_id":7,"occupied":"yes","guest_name":null,"updated":5,"language":["de"],"checkin_date":{}})",
       GatewayRoomState{}},
      {"not an object", R"("1101")", GatewayRoomState{}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Json::parse(c.row).get<GatewayRoomState>(), c.want);
  }
}

TEST(GatewayRoomState, RequestAndReply) {
  // Room 1101 is asked for twice on purpose: the list is sent in the order given, with duplicates
  // kept.
  const GatewayRoomStateRequest request{.Rooms = {"1101", "1102", "1101"}};
  EXPECT_EQ(Json(request), Json::parse(R"({"action":"get_all_rooms","rooms":["1101","1102","1101"]})"));
  EXPECT_EQ(Json(request).get<GatewayRoomStateRequest>(), request);
  // Entries that are not text are dropped from the request, and the action key is not needed to
  // read it.
  EXPECT_EQ(Json::parse(R"({"rooms":["a",1,null,"b"]})").get<GatewayRoomStateRequest>(),
            (GatewayRoomStateRequest{.Rooms = {"a", "b"}}));
  EXPECT_EQ(Json::parse(R"({"rooms":"a"})").get<GatewayRoomStateRequest>(), GatewayRoomStateRequest{});

  // Unlike the request's rooms, a reply entry of the wrong type is not dropped. The 3 becomes a
  // default row, so two entries give two rows.
  const auto rows = ReadGatewayRoomStates(Json::parse(R"([{"room_id":"1101","updated":"t"},3])"));
  // This must stop the test on failure, because the next line dereferences the optional.
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, (std::vector<GatewayRoomState>{{.RoomID = "1101", .Updated = "t"}, {}}));
  // A null reply is an empty list, whereas an object such as an error answer is no list at all.
  // Callers can therefore tell "no rooms" from "failed".
  EXPECT_EQ(ReadGatewayRoomStates(nullptr), std::vector<GatewayRoomState>{}) << "no room asked";
  EXPECT_FALSE(ReadGatewayRoomStates(Json{{"error", "Invalid action"}}).has_value());
}

}  // namespace
}  // namespace velmaro::contracts
