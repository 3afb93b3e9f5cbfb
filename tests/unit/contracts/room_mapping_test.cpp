// The room mapping as the check-in admin serves it and the connector reads
// it, and the hotel's name as the connector serves it.
#include "contracts/room_mapping.h"

#include <gtest/gtest.h>

namespace velmaro::contracts {
namespace {

// The expected text fixes the key order as well as the values. The count is not set in the table
// literal. It comes out as 2 for the two mappings, and the read back ignores it, since equality
// with the table is all that is asked.
TEST(RoomMappingContractTest, WrittenAsServedAndReadBack) {
  const RoomMappingTable table{.Mappings = {{"101", {"1-01", "sea view"}}, {"102", {"1-02", ""}}},
                               .UpdatedAt = "2025-03-14T09:26:53Z"};
  const Json written = table;
  EXPECT_EQ(common::WriteJSON(written),
            R"({"count":2,"mappings":{"101":{"cmnd_room":"1-01","description":"sea view"},)"
            R"("102":{"cmnd_room":"1-02","description":""}},"updated_at":"2025-03-14T09:26:53Z"})");
  EXPECT_EQ(ReadRoomMappingTable(written), table);

  struct Case {
    const char* name;
    Json reply;
    std::optional<RoomMappingTable> want;
  };
  // A reply gives no table unless "mappings" is an object. Below that level nothing is refused:
  // room 101 with a numeric "cmnd_room" and room 102 with a bare string both stay in the table
  // with empty fields.
  const Case kCases[] = {
      {"no mappings object", Json{{"count", 0}}, std::nullopt},
      {"mappings of another type", Json{{"mappings", Json::array()}}, std::nullopt},
      {"not an object", Json("text"), std::nullopt},
      {"fields of another type read as empty",
       Json{{"mappings", {{"101", {{"cmnd_room", 7}}}, {"102", "x"}}}, {"updated_at", 1}},
       RoomMappingTable{.Mappings = {{"101", {}}, {"102", {}}}, .UpdatedAt = ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadRoomMappingTable(c.reply), c.want);
  }
}

TEST(RoomMappingContractTest, HotelName) {
  EXPECT_EQ(Json(HotelName{"Hotel Velmaro"}), (Json{{"hotel_name", "Hotel Velmaro"}}));
  EXPECT_EQ((Json{{"hotel_name", "H"}}.get<HotelName>()), HotelName{"H"});
  // A name of another type, or a reply that is no object, reads as the empty name instead of
  // throwing.
  EXPECT_EQ((Json{{"hotel_name", 3}}.get<HotelName>()), HotelName{});
  EXPECT_EQ(Json("x").get<HotelName>(), HotelName{});
}

}  // namespace
}  // namespace velmaro::contracts
