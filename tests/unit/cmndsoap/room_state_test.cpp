/*
 * Checks the JSON file behind a RoomStateStore from both sides. Some tests change rooms through
 * Update or WithLock and compare the file's exact bytes; others write the bytes themselves and
 * look at what Load and GetAll make of them. Update stamps records with the current time, so
 * expected texts take the stamp from Load instead of a constant. Each test runs on its own
 * fixture, so no room carries over from one test to another.
 */
#include "cmndsoap/room_state.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace velmaro::cmndsoap {
namespace {

using testsupport::TempDir;

class RoomStateStoreTest : public ::testing::Test {
 protected:
  // Members are initialised in the order declared: path_ is built from dir_, and store_ from
  // path_. Reordering them would use a member before its constructor has run.
  TempDir dir_;
  std::string path_ = dir_.File("cmnd-room-state.json");
  RoomStateStore store_{path_};

  // The fallback is not valid JSON, so in a failed comparison an unreadable file can't be mistaken
  // for an empty one.
  std::string fileText() { return common::ReadFile(path_).value_or("<missing>"); }
};

TEST_F(RoomStateStoreTest, WritesSortedIndentedEscapedFileWithoutFinalNewline) {
  ASSERT_TRUE(store_.Update("99", true, "Tom & Jerry <Co>", "RES1"));
  // Added second and greater as a number, yet expected first in the file: keys sort as text, and
  // "1" comes before "9".
  ASSERT_TRUE(store_.Update("101", false, "", ""));

  std::string text = fileText();
  auto state = store_.Load();
  ASSERT_EQ(state.size(), 2u);
  std::string expected =
      "{\n"
      "  \"101\": {\n"
      "    \"occupied\": false,\n"
      "    \"guest_name\": \"\",\n"
      "    \"reservation_id\": \"\",\n"
      "    \"updated\": \"" +
      state["101"].Updated +
      "\"\n"
      "  },\n"
      "  \"99\": {\n"
      "    \"occupied\": true,\n"
      "    \"guest_name\": \"Tom \\u0026 Jerry \\u003cCo\\u003e\",\n"
      "    \"reservation_id\": \"RES1\",\n"
      "    \"updated\": \"" +
      state["99"].Updated +
      "\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(text, expected);
  // The expected text would also match if both sides held an empty or malformed stamp, so the
  // stamps are checked on their own.
  EXPECT_FALSE(state["101"].Updated.empty());
  EXPECT_TRUE(common::ParseRFC3339(state["99"].Updated).has_value()) << state["99"].Updated;

  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// A record's language and dates follow the older keys, only when set: a
// record without them is written exactly as before.
TEST_F(RoomStateStoreTest, WritesTheLanguageAndDatesAfterTheOlderKeysWhenSet) {
  ASSERT_TRUE(store_.Update("101", RoomState{.Occupied = true,
                                             .GuestName = "Anna",
                                             .ReservationID = "R1",
                                             .Updated = "ignored",
                                             .Language = "de-DE",
                                             .CheckinDate = "2025-03-14",
                                             .CheckoutDate = "2025-03-16"}));
  // Only the check-out date is set here, which shows that each newer key is left out on its own
  // and not as a group of three.
  ASSERT_TRUE(store_.Update("102", RoomState{.Occupied = true, .GuestName = "Bo", .CheckoutDate = "2025-03-20"}));
  auto state = store_.Load();
  EXPECT_NE(state["101"].Updated, "ignored") << "stamped with the time of the change";
  const std::string expected =
      "{\n"
      "  \"101\": {\n"
      "    \"occupied\": true,\n"
      "    \"guest_name\": \"Anna\",\n"
      "    \"reservation_id\": \"R1\",\n"
      "    \"updated\": \"" +
      state["101"].Updated +
      "\",\n"
      "    \"language\": \"de-DE\",\n"
      "    \"checkin_date\": \"2025-03-14\",\n"
      "    \"checkout_date\": \"2025-03-16\"\n"
      "  },\n"
      "  \"102\": {\n"
      "    \"occupied\": true,\n"
      "    \"guest_name\": \"Bo\",\n"
      "    \"reservation_id\": \"\",\n"
      "    \"updated\": \"" +
      state["102"].Updated +
      "\",\n"
      "    \"checkout_date\": \"2025-03-20\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(fileText(), expected);
  EXPECT_EQ(DecodeRoomStates(fileText()), state);
  // Both sides are parsed JSON, so the line breaks inside the raw strings don't matter. GetAll
  // adds the room_id, which the file holds only as the record's key.
  EXPECT_EQ(store_.GetAll({"101"})[0],
            common::Json::parse(R"({"room_id":"101","occupied":true,"guest_name":"Anna","reservation_id":"R1",
                "updated":")" + state["101"].Updated +
                                R"(","language":"de-DE","checkin_date":"2025-03-14","checkout_date":"2025-03-16"})"));
}

// A file written before the gateway kept the language and dates reads as it
// did, its rooms served with those texts empty, and is rewritten in its own
// form while no record gains them.
TEST_F(RoomStateStoreTest, FileWithoutLanguageAndDatesReadsAsBefore) {
  const std::string old =
      "{\n"
      "  \"101\": {\n"
      "    \"occupied\": true,\n"
      "    \"guest_name\": \"Anna\",\n"
      "    \"reservation_id\": \"R1\",\n"
      "    \"updated\": \"2025-03-14T09:26:53+01:00\"\n"
      "  }\n"
      "}";
  ASSERT_TRUE(common::WriteFileAtomic(path_, old).has_value());
  const RoomState want{
      .Occupied = true, .GuestName = "Anna", .ReservationID = "R1", .Updated = "2025-03-14T09:26:53+01:00"};
  EXPECT_EQ(store_.Load(), (RoomStates{{"101", want}}));
  EXPECT_EQ(store_.GetAll({"101"})[0],
            common::Json::parse(R"({"room_id":"101","occupied":true,"guest_name":"Anna","reservation_id":"R1",
                "updated":"2025-03-14T09:26:53+01:00","language":"","checkin_date":"","checkout_date":""})"));
  // Encoding leaves the stamp as loaded, +01:00 offset included, so the bytes can be compared with
  // a fixed text.
  EXPECT_EQ(EncodeRoomStates(store_.Load()), old);
  EXPECT_FALSE(DecodeRoomStates(R"({"101": {"occupied": true, "language": 5}})").has_value())
      << "a new key of the wrong type is as unusable as an old one";
}

TEST_F(RoomStateStoreTest, UpdateReplacesTheWholeRecord) {
  ASSERT_TRUE(store_.Update("101", RoomState{.Occupied = true,
                                             .GuestName = "Anna",
                                             .ReservationID = "RES1",
                                             .Language = "de-DE",
                                             .CheckinDate = "2025-03-14",
                                             .CheckoutDate = "2025-03-16"}));
  // This overload takes no language or dates, so those set above must be cleared, not carried over
  // from the old record.
  ASSERT_TRUE(store_.Update("101", false, "", ""));  // a check-out or a probe that cleared the room
  auto state = store_.Load();
  EXPECT_EQ(state["101"], (RoomState{.Updated = state["101"].Updated}));
}

TEST_F(RoomStateStoreTest, UnusableFilesReadAsEmpty) {
  struct Case {
    const char* name;
    const char* text;
  };
  // The first text breaks off inside a literal. The next three are valid JSON of the wrong shape,
  // and the last is a complete object with more text after it.
  const Case kCases[] = {
      {"not JSON", "{\"101\": {\"occupied\": tr"},
      {"a list", "[1, 2]"},
      {"record not an object", R"({"101": "occupied"})"},
      {"field of the wrong type", R"({"101": {"occupied": "yes"}})"},
      {"trailing text", R"({"101": {"occupied": true}} x)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(common::WriteFileAtomic(path_, c.text).has_value());
    EXPECT_TRUE(store_.Load().empty());
    // GetAll still returns an entry for the room; its null "updated" marks that no record was
    // read.
    EXPECT_TRUE(store_.GetAll({"101"})[0]["updated"].is_null());
  }
  EXPECT_TRUE(RoomStateStore(dir_.File("missing.json")).Load().empty());
}

TEST_F(RoomStateStoreTest, RecordsWithMissingOrNullFieldsAreKept) {
  // An absent or null field takes its default, unlike a field of the wrong type, which makes the
  // whole file unusable.
  ASSERT_TRUE(common::WriteFileAtomic(path_, R"({"101": {"occupied": true, "guest_name": null}})").has_value());
  auto state = store_.Load();
  // Checked before indexing, because operator[] would insert a default record for a missing room.
  ASSERT_EQ(state.count("101"), 1u);
  EXPECT_TRUE(state["101"].Occupied);
  EXPECT_EQ(state["101"].GuestName, "");
}

// A corrupt file is replaced by the changed room only; its bytes are kept
// beside it so the other rooms' records can be recovered by hand.
TEST_F(RoomStateStoreTest, CorruptFileIsKeptAsCopyThenRewrittenWithOneRoom) {
  // Both closing braces are missing, so not even room 205 can be read from it.
  const std::string corrupt = R"({"205": {"occupied": true, "guest_name": "Old")";
  ASSERT_TRUE(common::WriteFileAtomic(path_, corrupt).has_value());

  ASSERT_TRUE(store_.Update("101", true, "Anna", "RES7"));

  auto state = store_.Load();
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state["101"].GuestName, "Anna");

  int copies = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
    // The part of the name after the prefix isn't known here, so the copy is found by listing the
    // folder.
    if (entry.path().filename().string().starts_with("cmnd-room-state.json.corrupt-")) {
      ++copies;
      EXPECT_EQ(common::ReadFile(entry.path().string()).value_or(""), corrupt);
    }
  }
  EXPECT_EQ(copies, 1);
}

TEST_F(RoomStateStoreTest, GetAllFollowsTheRequestedOrder) {
  ASSERT_TRUE(store_.Update("101", true, "Anna", "RES1"));
  common::Json all = store_.GetAll({"102", "101", "101"});
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), 3u);
  // A room without a record gets just these five keys. A stored room also gets language and dates,
  // empty when unset.
  EXPECT_EQ(
      all[0],
      (common::Json{
          {"room_id", "102"}, {"occupied", false}, {"guest_name", ""}, {"reservation_id", ""}, {"updated", nullptr}}));
  EXPECT_EQ(all[1]["guest_name"], "Anna");
  EXPECT_EQ(all[1]["reservation_id"], "RES1");
  EXPECT_TRUE(all[1]["updated"].is_string());
  EXPECT_EQ(all[1], all[2]);
  // Asking for no rooms gives JSON null, not an empty array.
  EXPECT_TRUE(store_.GetAll({}).is_null());
}

TEST_F(RoomStateStoreTest, WithLockSavesWhatTheFunctionReturns) {
  ASSERT_TRUE(store_.Update("101", true, "Anna", "RES1"));
  // The function gets the map by value, so its edits reach the file only through the map it
  // returns.
  ASSERT_TRUE(store_.WithLock([](RoomStates state) {
    EXPECT_EQ(state.at("101").GuestName, "Anna");
    state["101"].Occupied = false;
    state["102"] = RoomState{.Occupied = true, .GuestName = "Bo", .ReservationID = "R2", .Updated = "t"};
    return state;
  }));
  auto state = store_.Load();
  EXPECT_FALSE(state["101"].Occupied);
  // The stamp "t" comes back unchanged: WithLock saves records as given, where Update would
  // replace the stamp.
  EXPECT_EQ(state["102"], (RoomState{.Occupied = true, .GuestName = "Bo", .ReservationID = "R2", .Updated = "t"}));
}

// Every change reads and rewrites the whole file; concurrent changes to
// different rooms must all survive.
TEST_F(RoomStateStoreTest, ConcurrentUpdatesLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kRoomsEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kRoomsEach; ++i) {
        // Thread 3 writes rooms 300 to 309, so no two threads share an id. That holds only while
        // kRoomsEach is at most 100; beyond it ids would repeat and the final count would fall
        // short.
        EXPECT_TRUE(store_.Update(std::to_string(t * 100 + i), true, "G", "R"));
        // Mixes reads in with the writes, at i = 0, 3, 6 and 9. The result depends on timing, so
        // it is dropped.
        if (i % 3 == 0) (void)store_.GetAll({"0"});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Expects 8 * 10 = 80 rooms. If two updates started from the same old file, the later write
  // would drop the other's room and leave fewer.
  EXPECT_EQ(store_.Load().size(), static_cast<std::size_t>(kThreads * kRoomsEach));
}

}  // namespace
}  // namespace velmaro::cmndsoap
