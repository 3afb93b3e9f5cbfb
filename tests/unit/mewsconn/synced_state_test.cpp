/*
 * Checks which differences between a guest's stored and current properties count as a change, and
 * whether a table of such properties comes back intact from its JSON file. The comparison cases
 * work on plain values; the file cases each write inside a temporary directory. There loadFromDisk
 * is called before the lock is taken, and reading, changing and saving the entries follow with the
 * state locked through common::Locked.
 */
#include "mewsconn/synced_state.h"

#include <string>

#include "common/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace velmaro::mewsconn {
namespace {

using common::Json;

// Sex and birthday, the last two properties, are left absent, so a case sets just the one it is
// about.
TrackedProps Anna() { return TrackedProps{"Anna Berg", "101", "2025-03-16", "en-US", std::nullopt, std::nullopt}; }

TEST(ChangesTest, ComparesAbsentAsEmptyAndListsOnlyWhatDiffers) {
  struct Case {
    const char* name;
    TrackedProps stored;
    TrackedProps current;
    Json want;
  };
  TrackedProps emptySex = Anna();
  emptySex.Sex = "";
  TrackedProps male = Anna();
  male.Sex = "M";
  TrackedProps moved = Anna();
  moved.CheckoutDate = "2025-03-18";
  moved.Language = "de-DE";
  TrackedProps born = Anna();
  born.Birthday = "1980-02-29";
  const Case kCases[] = {
      {"equal", Anna(), Anna(), Json::object()},
      {"absent sex equals empty sex", Anna(), emptySex, Json::object()},
      {"sex dropped", male, Anna(), {{"sex", {{"from", "M"}, {"to", nullptr}}}}},
      {"two text properties",
       Anna(),
       moved,
       {{"checkout_date", {{"from", "2025-03-16"}, {"to", "2025-03-18"}}},
        {"language", {{"from", "en-US"}, {"to", "de-DE"}}}}},
      {"birthday learnt", Anna(), born, {{"birthday", {{"from", nullptr}, {"to", "1980-02-29"}}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildChanges(c.stored, c.current), c.want);
    // Ties the two functions together: propsEqual must be true exactly when buildChanges gives an
    // empty object, so an absent and an empty sex are equal here too.
    EXPECT_EQ(propsEqual(c.stored, c.current), c.want.empty());
  }
}

TEST(SyncedStateTest, FileRoundTrip) {
  testsupport::TempDir dir;
  const std::string path = dir.File("data/nested/synced_state.json");  // the directory is made by the first save
  TrackedProps full{"Bo <Li>", "202", "N/A", "de-DE", "Female", "1980-02-29"};
  {
    SyncedState state(path);
    common::Locked lock(state);
    // Put in the order b, a, yet the expected text starts with res-a: entries are written sorted
    // by ID, not by insertion.
    state.Put("res-b", Anna());
    state.Put("res-a", full);
    ASSERT_TRUE(state.Save());
  }
  EXPECT_EQ(*common::ReadFile(path),
            R"({"res-a":{"guest_name":"Bo \u003cLi\u003e","room_number":"202","checkout_date":"N/A",)"
            R"("language":"de-DE","sex":"Female","birthday":"1980-02-29"},)"
            R"("res-b":{"guest_name":"Anna Berg","room_number":"101","checkout_date":"2025-03-16",)"
            R"("language":"en-US","sex":null,"birthday":null}})");

  // A second object reads the path, so whatever it finds came from the disk and not from memory.
  SyncedState loaded(path);
  loaded.loadFromDisk();
  common::Locked lock(loaded);
  ASSERT_EQ(loaded.Len(), 2u);
  EXPECT_EQ(*loaded.Find("res-a"), full);
  EXPECT_EQ(*loaded.Find("res-b"), Anna());

  loaded.Delete("res-a");
  loaded.Delete("res-b");
  ASSERT_TRUE(loaded.Save());
  // Removing the last entry leaves an empty object in the file, not null and not a missing file.
  EXPECT_EQ(*common::ReadFile(path), "{}");
}

TEST(SyncedStateTest, LoadingKeepsWhatCanBeReadAndTheBadFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    SyncedTable want;
    bool parseError;  // logged, and the bytes are kept beside the file by the next save
  };
  // The numbers given for guest_name and sex read as empty while the language beside them
  // survives; res-2, a bare 7, yields no entry at all.
  TrackedProps partial;
  partial.Language = "de-DE";
  const Case kCases[] = {
      {"missing file", std::nullopt, {}, false},
      {"null", "null", {}, false},
      {"a list", "[]", {}, true},
      {"not JSON", "{\"res-1\": {", {}, true},
      {"null entry skipped",
       R"({"res-1": null, "res-2": {"guest_name": "Anna Berg", "room_number": "101",
        "checkout_date": "2025-03-16", "language": "en-US"}})",
       {{"res-2", Anna()}},
       false},
      {"wrong-typed values read as empty",
       R"({"res-1": {"guest_name": 5, "language": "de-DE", "sex": 1}, "res-2": 7})",
       {{"res-1", partial}},
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.File("synced_state.json");
    if (c.file) {
      ASSERT_TRUE(common::WriteFileAtomic(path, *c.file));
    }

    SyncedState state(path);
    testing::internal::CaptureStderr();
    state.loadFromDisk();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("[mewsconn] Could not parse synced state: ") != std::string::npos, c.parseError) << log;

    common::Locked lock(state);
    EXPECT_EQ(state.Entries(), c.want);
    // Captured and dropped, which keeps the save's own log lines out of the test output.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(state.Save());
    testing::internal::GetCapturedStderr();
    // Counted after the save because that is what sets the bad bytes aside; each case has its own
    // directory, so counts do not add up.
    EXPECT_EQ(dir.FilesStartingWith("synced_state.json.corrupt-").size(), c.parseError ? 1u : 0u);
  }
}

}  // namespace
}  // namespace velmaro::mewsconn
