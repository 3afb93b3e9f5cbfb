/*
 * Checks the JSON file behind RoomMapping and the table read from it, using a fresh temporary
 * directory for each store. A test sets up the directory, and a fixed clock where the time stamp
 * matters, before it opens the store; it then changes entries and compares file contents, lookups
 * and the updated_at stamp. Damaged input is written to the file before the store is opened. The
 * import tests go through the same store and cover the conversion and validation of items, and the
 * last test writes from several threads.
 */
#include "checkinadmin/room_mapping.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "test_util.h"

namespace velmaro::checkinadmin {
namespace {

using testing::FixedClock;
using testing::ReadAll;
using testing::TempDir;

// Keeps only the permission bits and drops the file type. If stat fails, the check reports it and
// the zeroed struct gives 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(RoomMappingFile, FirstStartCreatesDirectoryAndEmptyTable) {
  TempDir dir;
  FixedClock clock("2025-03-14T09:26:53Z");
  const std::string file = dir.File("data/nested/room_mappings.json");
  // Neither the file nor its two parent directories exist yet, so opening the store has to create
  // all of them.
  auto store = NewRoomMapping(file);

  // Pins the exact bytes: an indent of two spaces, sorted keys and no newline at the end.
  EXPECT_EQ(ReadAll(file), "{\n  \"mappings\": {},\n  \"updated_at\": \"2025-03-14T09:26:53Z\"\n}");
  EXPECT_EQ(modeOf(file), 0644u);
  EXPECT_EQ(modeOf(dir.File("data/nested")), 0755u);
  EXPECT_TRUE(store->ExportMappings().empty());
}

TEST(RoomMappingFile, WritesSortedEscapedEntries) {
  TempDir dir;
  FixedClock clock("2025-03-14T09:26:53Z");
  const std::string file = dir.File("room_mappings.json");
  RoomMapping store(file);
  ASSERT_TRUE(store.SetMapping("b2", "1202", ""));
  ASSERT_TRUE(store.SetMapping("B1", "1101", "Suite <sea> & garden"));
  // Moves the clock between writes, so the stamp shows which write it belongs to: 09:26:53 plus 7
  // seconds gives the expected 09:27:00.
  clock.Advance(std::chrono::seconds(7));
  ASSERT_TRUE(store.SetMapping("a3", "1303", "x"));

  // Rooms are sorted by byte value, which puts upper case before lower case: B1, a3, b2, whatever
  // the order in which they were set.
  EXPECT_EQ(ReadAll(file),
            "{\n"
            "  \"mappings\": {\n"
            "    \"B1\": {\n"
            "      \"cmnd_room\": \"1101\",\n"
            "      \"description\": \"Suite \\u003csea\\u003e \\u0026 garden\"\n"
            "    },\n"
            "    \"a3\": {\n"
            "      \"cmnd_room\": \"1303\",\n"
            "      \"description\": \"x\"\n"
            "    },\n"
            "    \"b2\": {\n"
            "      \"cmnd_room\": \"1202\",\n"
            "      \"description\": \"\"\n"
            "    }\n"
            "  },\n"
            "  \"updated_at\": \"2025-03-14T09:27:00Z\"\n"
            "}");
  EXPECT_EQ(store.GetMapping("B1"), "1101");
  // An unknown room yields an empty text, not an error.
  EXPECT_EQ(store.GetMapping("b1"), "") << "room names are case-sensitive";
  EXPECT_EQ(store.GetMappingDetails("B1")->Description, "Suite <sea> & garden");
  EXPECT_EQ(store.GetMetadata(), common::Json({{"updated_at", "2025-03-14T09:27:00Z"}}));
}

TEST(RoomMappingFile, SetReplacesWholeEntryAndDeleteOfMissingRoomWritesNothing) {
  TempDir dir;
  FixedClock clock("2025-03-14T09:26:53Z");
  const std::string file = dir.File("room_mappings.json");
  RoomMapping store(file);
  ASSERT_TRUE(store.SetMapping("101", "1101", "sea view"));
  ASSERT_TRUE(store.SetMapping("101", "1102", ""));
  // Has to hold before the next lines dereference the optional.
  ASSERT_TRUE(store.GetMappingDetails("101").has_value());
  EXPECT_EQ(store.GetMappingDetails("101")->CMNDRoom, "1102");
  EXPECT_EQ(store.GetMappingDetails("101")->Description, "");

  const std::string before = ReadAll(file);
  // An hour passes before the delete, so a needless save would show up as a changed stamp in the
  // file.
  clock.Advance(std::chrono::hours(1));
  EXPECT_FALSE(store.DeleteMapping("999").value);
  EXPECT_EQ(ReadAll(file), before) << "a delete that found nothing must not touch the file or its stamp";

  EXPECT_TRUE(store.DeleteMapping("101").value);
  EXPECT_EQ(store.GetMapping("101"), "");
  // The successful delete does save, and takes the advanced time: 09:26:53 plus one hour.
  EXPECT_EQ(store.GetMetadata()["updated_at"], "2025-03-14T10:26:53Z");
  EXPECT_FALSE(store.GetMappingDetails("101").has_value());
}

TEST(RoomMappingFile, ReadsHandEditedAndDamagedFiles) {
  struct Case {
    const char* name;
    std::string contents;
    MappingTable want;
    std::string wantUpdatedAt;
  };
  const std::string now = "2025-03-14T09:26:53Z";
  // Contents that are no JSON object give an empty table stamped with the current time. An object
  // keeps its own stamp, or gets "" if it has none, even when its mappings are null or missing. A
  // field that isn't text reads as "" without losing the rest of its entry, so cmnd_room 11
  // becomes "" while "d" stays.
  const Case kCases[] = {
      {"not JSON", "{\"mappings\": {", {}, now},
      {"empty file", "", {}, now},
      {"a list", "[1, 2]", {}, now},
      {"mappings null", R"({"mappings": null, "updated_at": "2024-01-01T00:00:00Z"})", {}, "2024-01-01T00:00:00Z"},
      {"mappings missing", R"({"updated_at": "2024-01-01T00:00:00Z"})", {}, "2024-01-01T00:00:00Z"},
      {"no stamp", R"({"mappings": {"1": {"cmnd_room": "11"}}})", {{"1", {"11", ""}}}, ""},
      {"compact, other order",
       R"({"updated_at":"2024-02-02T00:00:00Z","mappings":{"x":{"description":"d","cmnd_room":"9"}}})",
       {{"x", {"9", "d"}}},
       "2024-02-02T00:00:00Z"},
      {"odd field types read leniently",
       R"({"mappings": {"1": {"cmnd_room": 11, "description": "d"}, "2": {"cmnd_room": "22", "description": null}}, "updated_at": "s"})",
       {{"1", {"", "d"}}, {"2", {"22", ""}}},
       "s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FixedClock clock(now);
    const std::string file = dir.File("room_mappings.json");
    ASSERT_TRUE(common::WriteFileAtomic(file, c.contents));
    RoomMapping store(file);
    const auto table = store.GetAllMappings();
    ASSERT_EQ(table.size(), c.want.size());
    for (const auto& [room, entry] : c.want) {
      ASSERT_TRUE(table.contains(room)) << room;
      EXPECT_EQ(table.at(room).CMNDRoom, entry.CMNDRoom) << room;
      EXPECT_EQ(table.at(room).Description, entry.Description) << room;
    }
    EXPECT_EQ(store.GetMetadata()["updated_at"], c.wantUpdatedAt);
    // Opening and reading a damaged file leaves it as it was; only a write may replace it.
    EXPECT_EQ(ReadAll(file), c.contents) << "reads never write";
  }
}

// Regression: an unparsable file used to be replaced by the next write, and
// the operator's mappings were gone without a trace.
TEST(RoomMappingFile, KeepsUnreadableContentsBeforeReplacingThem) {
  struct Case {
    const char* name;
    std::string contents;
  };
  // The second case is valid JSON, but the number 1101 reads as "", so a rewrite would lose it.
  // That is why it needs a copy as much as the truncated file does.
  const Case kCases[] = {
      {"truncated JSON", "{\"mappings\": {\"101\": {\"cmnd_room\": \"11"},
      {"entry of the wrong type", R"({"mappings": {"101": {"cmnd_room": 1101}}, "updated_at": ""})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FixedClock clock("2025-03-14T09:26:53Z");
    const std::string file = dir.File("room_mappings.json");
    ASSERT_TRUE(common::WriteFileAtomic(file, c.contents));
    RoomMapping store(file);
    // The first write is what triggers the copy, since it is about to replace the contents.
    ASSERT_TRUE(store.SetMapping("102", "1102", ""));

    // The copy's name is matched by its beginning only, and its full name is taken from the
    // listing.
    const auto copies = dir.FilesStartingWith("room_mappings.json.corrupt-");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(ReadAll(dir.File(copies[0])), c.contents);
    EXPECT_EQ(store.GetMapping("102"), "1102");

    ASSERT_TRUE(store.SetMapping("103", "1103", ""));
    EXPECT_EQ(dir.FilesStartingWith("room_mappings.json.corrupt-").size(), 1u)
        << "the rewritten file is sound, so no further copy";
  }
}

TEST(RoomMappingImport, RendersTrimsValidatesAndCounts) {
  struct Case {
    const char* name;
    std::string items;  // JSON list
    bool overwrite;
    int wantImported;
    std::vector<std::string> wantErrors;
    MappingTable wantTable;  // starts from {"old": {"9", "kept"}}
  };
  // Seeds the table in every case, so the expected tables show whether existing entries survive.
  const MappingEntry old{"9", "kept"};
  const Case kCases[] = {
      {"numbers render as text",
       R"([{"mews_room": 101, "cmnd_room": 1101}, {"mews_room": 1000000, "cmnd_room": 12.5, "description": 3}])",
       false,
       2,
       {},
       {{"old", old}, {"101", {"1101", ""}}, {"1e+06", {"12.5", "3"}}}},
      {"white space trimmed, including no-break spaces",
       "[{\"mews_room\": \"  A 1\\t\", \"cmnd_room\": \"\\u00a011 \", \"description\": \" sea \\u3000\"}]",
       false,
       1,
       {},
       {{"old", old}, {"A 1", {"11", "sea"}}}},
      {"booleans and a null description",
       R"([{"mews_room": true, "cmnd_room": false, "description": null}])",
       false,
       1,
       {},
       {{"old", old}, {"true", {"false", "<nil>"}}}},
      {"invalid items reported with their JSON",
       R"([{"mews_room": "X"}, {"mews_room": "Y", "cmnd_room": null}, {"mews_room": "  ", "cmnd_room": "1"},
           {"mews_room": "<nil>", "cmnd_room": "1"}, {"cmnd_room": "<b>", "description": "&"}, {}, "text"])",
       false,
       0,
       {R"(Invalid mapping: {"mews_room":"X"})", R"(Invalid mapping: {"cmnd_room":null,"mews_room":"Y"})",
        R"(Invalid mapping: {"cmnd_room":"1","mews_room":"  "})",
        R"(Invalid mapping: {"cmnd_room":"1","mews_room":"\u003cnil\u003e"})",
        R"(Invalid mapping: {"cmnd_room":"\u003cb\u003e","description":"\u0026"})", "Invalid mapping: {}",
        R"(Invalid mapping: "text")"},
       {{"old", old}}},
      {"later duplicate wins, both counted",
       R"([{"mews_room": "D", "cmnd_room": "1", "description": "first"}, {"mews_room": "D", "cmnd_room": "2"}])",
       false,
       2,
       {},
       {{"old", old}, {"D", {"2", ""}}}},
      {"existing entry replaced whole",
       R"([{"mews_room": "old", "cmnd_room": "10"}])",
       false,
       1,
       {},
       {{"old", {"10", ""}}}},
      {"overwrite drops the table first", R"([{"mews_room": "N", "cmnd_room": "1"}])", true, 1, {}, {{"N", {"1", ""}}}},
      {"overwrite with only invalid items leaves an empty table",
       R"([{"mews_room": "N"}])",
       true,
       0,
       {R"(Invalid mapping: {"mews_room":"N"})"},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FixedClock clock("2025-03-14T09:26:53Z");
    RoomMapping store(dir.File("room_mappings.json"));
    ASSERT_TRUE(store.SetMapping("old", old.CMNDRoom, old.Description));
    // Separates the import's stamp from that of the seeding write: 09:26:53 plus 5 seconds is the
    // 09:26:58 checked at the end, even when nothing was imported.
    clock.Advance(std::chrono::seconds(5));

    const auto parsed = common::ParseJSON(c.items);
    // Guards the conversion to a vector below, which throws for anything but a list.
    ASSERT_TRUE(parsed && parsed->is_array());
    const auto outcome = store.ImportMappings(parsed->get<std::vector<common::Json>>(), c.overwrite).value;

    EXPECT_EQ(outcome.imported, c.wantImported);
    EXPECT_EQ(outcome.errors, c.wantErrors);
    const auto table = store.GetAllMappings();
    ASSERT_EQ(table.size(), c.wantTable.size());
    for (const auto& [room, entry] : c.wantTable) {
      ASSERT_TRUE(table.contains(room)) << room;
      EXPECT_EQ(table.at(room).CMNDRoom, entry.CMNDRoom) << room;
      EXPECT_EQ(table.at(room).Description, entry.Description) << room;
    }
    EXPECT_EQ(store.GetMetadata()["updated_at"], "2025-03-14T09:26:58Z") << "every import saves";
  }
}

TEST(RoomMappingImport, ExportRoundTrips) {
  TempDir dir;
  RoomMapping store(dir.File("room_mappings.json"));
  EXPECT_TRUE(store.ExportMappings().empty());
  ASSERT_TRUE(store.SetMapping("101", "1101", "sea"));
  ASSERT_TRUE(store.SetMapping("Suite A", "2001", ""));

  const auto exported = store.ExportMappings();
  ASSERT_EQ(exported.size(), 2u);
  // Exports follow the table's order, in which digits sort before letters, so "101" comes ahead of
  // "Suite A".
  EXPECT_EQ(exported[0], common::Json({{"mews_room", "101"}, {"cmnd_room", "1101"}, {"description", "sea"}}));
  EXPECT_EQ(exported[1], common::Json({{"mews_room", "Suite A"}, {"cmnd_room", "2001"}, {"description", ""}}));

  TempDir other;
  RoomMapping copy(other.File("room_mappings.json"));
  const auto outcome = copy.ImportMappings(exported, true).value;
  EXPECT_EQ(outcome.imported, 2);
  EXPECT_TRUE(outcome.errors.empty());
  // Exporting the copy again compares both tables in one step, including order and empty
  // descriptions.
  EXPECT_EQ(copy.ExportMappings(), exported);
}

TEST(RoomMappingConcurrency, ParallelWritersLoseNoEntry) {
  TempDir dir;
  RoomMapping store(dir.File("room_mappings.json"));
  // kEach must stay at or below 100, because thread t uses the rooms from t * 100 upwards. With 25
  // each, the ranges 0-24, 100-124, 200-224 and 300-324 don't overlap, which makes 100 distinct
  // entries.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t; the store is
    // shared by reference and outlives the threads.
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string room = std::to_string(t * 100 + i);
        EXPECT_TRUE(store.SetMapping(room, "c" + room, ""));
        // Each thread reads back its own room while the others are writing, so an entry dropped by
        // a concurrent save would show here too.
        EXPECT_EQ(store.GetMapping(room), "c" + room);
      }
    });
  }
  // All writers must have finished before the entries are counted.
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.GetAllMappings().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace velmaro::checkinadmin
