/*
 * Sends requests to the room mapping endpoints through the fixture's Call and checks status, reply
 * and the table behind them. The replies are read as parsed JSON through Body, or as raw text
 * where the exact bytes matter, and the stored state is read from services_->mappings. Cases
 * within one test share that table, so an entry left by one case is visible to the next and their
 * order counts.
 */
#include <string>

#include "fixture.h"

namespace velmaro::checkinadmin::testing {
namespace {

TEST_F(HandlersTest, CreateMappingNeedsBothRoomsAsTexts) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    Json reply;
  };
  // Both rooms must be non-empty texts, so the number 1101 is refused instead of converted. A
  // description that isn't text doesn't fail the request; it is stored as "". Spaces are kept
  // here, unlike in an import.
  const Case kCases[] = {
      {"number refused",
       R"({"mews_room":"101","cmnd_room":1101})",
       400,
       {{"error", "mews_room and cmnd_room are required"}}},
      {"empty room refused",
       R"({"mews_room":"","cmnd_room":"1101"})",
       400,
       {{"error", "mews_room and cmnd_room are required"}}},
      {"not an object", R"(["101"])", 400, {{"error", "No JSON payload"}}},
      {"no body", "", 400, {{"error", "No JSON payload"}}},
      {"stored as sent, untrimmed",
       R"({"mews_room":" 101 ","cmnd_room":"1101","description":5})",
       200,
       {{"status", "success"}, {"mapping", {{"mews_room", " 101 "}, {"cmnd_room", "1101"}, {"description", ""}}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto reply = Call("POST", "/api/mappings", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(Body(reply), c.reply);
  }
  // One entry after five requests shows that the four refused ones stored nothing.
  EXPECT_EQ(services_->mappings->GetAllMappings().size(), 1u);
  EXPECT_EQ(services_->mappings->GetMapping(" 101 "), "1101");
}

TEST_F(HandlersTest, CreatingAnExistingRoomReplacesTheWholeEntry) {
  ASSERT_EQ(Call("POST", "/api/mappings", R"({"mews_room":"101","cmnd_room":"1101","description":"sea view"})").status,
            200);
  // Leaves the description out on purpose: reading back "" rather than "sea view" shows that the
  // old entry is not merged into the new one.
  ASSERT_EQ(Call("POST", "/api/mappings", R"({"mews_room":"101","cmnd_room":"2101"})").status, 200);
  EXPECT_EQ(Body(Call("GET", "/api/mappings/101")),
            (Json{{"mews_room", "101"}, {"cmnd_room", "2101"}, {"description", ""}}));
}

TEST_F(HandlersTest, ListGetAndDeleteMappings) {
  auto empty = Body(Call("GET", "/api/mappings"));
  EXPECT_EQ(empty["mappings"], Json::object());
  EXPECT_EQ(empty["count"], 0);
  EXPECT_TRUE(empty["updated_at"].is_string());
  // Compared as raw text to pin the empty list, which must not become null, and the newline at the
  // end.
  EXPECT_EQ(Call("GET", "/api/mappings/export").body, "{\"mappings\":[]}\n");

  Call("POST", "/api/mappings", R"({"mews_room":"101","cmnd_room":"1101","description":"<b>"})");
  Call("POST", "/api/mappings", R"({"mews_room":"102","cmnd_room":"1102"})");
  auto list = Call("GET", "/api/mappings");
  EXPECT_EQ(Body(list)["count"], 2);
  EXPECT_EQ(Body(list)["mappings"]["101"], (Json{{"cmnd_room", "1101"}, {"description", "<b>"}}));
  // Looks at the raw reply, because parsing turns the escapes back into <b>, as the check above
  // relies on.
  EXPECT_NE(list.body.find("\\u003cb\\u003e"), std::string::npos) << "markup characters are escaped";

  EXPECT_EQ(Body(Call("DELETE", "/api/mappings/101")), (Json{{"status", "deleted"}, {"mews_room", "101"}}));
  // The room is already gone, so a second delete and a read both answer 404 with the same message.
  for (const char* method : {"DELETE", "GET"}) {
    SCOPED_TRACE(method);
    auto missing = Call(method, "/api/mappings/101");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(Body(missing), (Json{{"error", "No mapping found for room 101"}}));
  }
}

TEST_F(HandlersTest, ImportKeepsObjectsAndReportsBadOnes) {
  Call("POST", "/api/mappings", R"({"mews_room":"900","cmnd_room":"9900"})");
  struct Case {
    const char* name;
    std::string body;
    int status;
    Json reply;
    std::vector<std::string> roomsAfter;
  };
  // In the mixed list, 101 is imported, the bare text "102" is dropped without an error and 103 is
  // reported for its missing cmnd_room. Only a boolean true overwrites, so "true" as text leaves
  // 101 and 900 in place beside 104. The real overwrite then empties the table, and the refused
  // requests after it must leave it empty.
  const Case kCases[] = {
      {"mixed list",
       R"({"mappings":[{"mews_room":"101","cmnd_room":"1101"},"102",{"mews_room":"103"}]})",
       200,
       {{"status", "success"}, {"imported", 1}, {"errors", {"Invalid mapping: {\"mews_room\":\"103\"}"}}},
       {"101", "900"}},
      {"overwrite as text does not overwrite",
       R"({"mappings":[{"mews_room":104,"cmnd_room":1104}],"overwrite":"true"})",
       200,
       {{"status", "success"}, {"imported", 1}, {"errors", Json::array()}},
       {"101", "104", "900"}},
      {"overwrite with an empty list empties the table",
       R"({"mappings":[],"overwrite":true})",
       200,
       {{"status", "success"}, {"imported", 0}, {"errors", Json::array()}},
       {}},
      {"mappings not a list", R"({"mappings":{"mews_room":"1"}})", 400, {{"error", "mappings array is required"}}, {}},
      {"mappings missing", R"({"overwrite":true})", 400, {{"error", "mappings array is required"}}, {}},
      {"not JSON", "mappings", 400, {{"error", "No JSON payload"}}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto reply = Call("POST", "/api/mappings/import", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(Body(reply), c.reply);
    std::vector<std::string> rooms;
    // Rooms come out sorted by name, and roomsAfter is written in that order.
    for (const auto& [room, entry] : services_->mappings->GetAllMappings()) rooms.push_back(room);
    EXPECT_EQ(rooms, c.roomsAfter);
  }
}

TEST_F(HandlersTest, ExportedListImportsBackToTheSameTable) {
  Call("POST", "/api/mappings", R"({"mews_room":"101","cmnd_room":"1101","description":"sea & sun"})");
  Call("POST", "/api/mappings", R"({"mews_room":"Suite A","cmnd_room":"2001"})");
  const MappingTable before = services_->mappings->GetAllMappings();
  const auto exported = Call("GET", "/api/mappings/export");

  // The exported list is spliced into the request as JSON text. Overwrite clears the table first,
  // so what is found afterwards came from the import and not from the earlier entries.
  auto reply = Call("POST", "/api/mappings/import",
                    R"({"overwrite":true,"mappings":)" + Body(exported)["mappings"].dump() + "}");
  EXPECT_EQ(Body(reply)["imported"], 2);
  const MappingTable after = services_->mappings->GetAllMappings();
  // Equal sizes together with a lookup of every earlier room rule out both lost and extra entries.
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [room, entry] : before) {
    SCOPED_TRACE(room);
    ASSERT_TRUE(after.contains(room));
    EXPECT_EQ(after.at(room).CMNDRoom, entry.CMNDRoom);
    EXPECT_EQ(after.at(room).Description, entry.Description);
  }
}

}  // namespace
}  // namespace velmaro::checkinadmin::testing
