/*
 * Tests the file helpers on a real directory: atomic replacement, copies of corrupt files, removal
 * of leftover temporary files, and path handling as pure text. WriteFileAtomic needs an existing
 * parent directory, so the tests call MakeDirs first where one may be absent. Failures come back
 * as empty or false results, which the tests check directly.
 */
#include "common/files.h"
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

namespace velmaro::common {
namespace {

// tmp_ has to stay declared before dir_, because dir_ is initialised from its path.
class FilesTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  const std::filesystem::path dir_{tmp_.Path()};
};

TEST_F(FilesTest, AtomicWriteReplacesWholeAndSetsMode) {
  ASSERT_TRUE(MakeDirs((dir_ / "a/b").string()));
  std::string path = (dir_ / "a/b/state.json").string();
  // The first text is longer than the second on purpose: overwriting in place without truncating
  // would leave its tail behind "second".
  ASSERT_TRUE(WriteFileAtomic(path, "first version, longer"));
  ASSERT_TRUE(WriteFileAtomic(path, "second"));
  EXPECT_EQ(*ReadFile(path), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No temporary file is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_ / "a/b")) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
}

TEST_F(FilesTest, FailuresAreValues) {
  EXPECT_FALSE(ReadFile((dir_ / "missing").string()));
  // The write does not create missing parent directories.
  EXPECT_FALSE(WriteFileAtomic((dir_ / "no/such/dir/x").string(), "x"));
  // The directory exists already, and MakeDirs still reports success.
  ASSERT_TRUE(MakeDirs(dir_.string()));
  ASSERT_TRUE(WriteFileAtomic((dir_ / "file").string(), "x"));
  // Here the path is taken by a regular file, so no directory can be made.
  EXPECT_FALSE(MakeDirs((dir_ / "file").string()));
}

TEST_F(FilesTest, CorruptCopyKeepsTheBytes) {
  ASSERT_TRUE(MakeDirs(dir_.string()));
  std::string path = (dir_ / "room_mappings.json").string();
  ASSERT_TRUE(WriteFileAtomic(path, "{not json"));
  KeepCorruptCopy(path, "test");
  KeepCorruptCopy(path, "test");  // a second copy in the same second gets its own name
  int copies = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) {
    // Only the prefix is matched, because the rest of the name differs from copy to copy.
    if (e.path().filename().string().starts_with("room_mappings.json.corrupt-")) {
      ++copies;
      EXPECT_EQ(*ReadFile(e.path().string()), "{not json");
    }
  }
  EXPECT_EQ(copies, 2);
}

// A kill between an atomic write's temporary file and its rename left the
// temporary behind for good: one partial copy of the activity log per kill.
TEST_F(FilesTest, UnfinishedWritesOfAnEarlierRunAreRemoved) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool removed;
  } const kCases[] = {
      {"activity.json.tmp-a1B2c3", 1h, true},
      {"activity.json.tmp-Zz9Yy8", 2min, true},
      {"activity.json.tmp-k4L5m6", 0s, false},   // may be a write in progress
      {"other.json.tmp-a1B2c3", 1h, false},      // another file's
      {"activity.json.tmp-a1B2", 1h, false},     // not mkstemp's name
      {"activity.json.tmp-a1B2c3d", 1h, false},  // not mkstemp's name
      {"activity.json.tmp-a1B2-3", 1h, false},   // not mkstemp's name
      {"activity.json.corrupt-20260101T000000Z", 1h, false},
      {"activity.json", 1h, false},
  };
  for (const auto& c : kCases) {
    const auto path = dir_ / c.name;
    ASSERT_TRUE(WriteFileAtomic(path.string(), "{\"events\":["));
    // Writing gives the file a current modification time, so the age has to be set afterwards.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - c.age);
  }
  // The name has a valid six-character ending and the age is past the limit, so only being a
  // directory protects this entry.
  std::filesystem::create_directory(dir_ / "activity.json.tmp-d1r2c3");
  std::filesystem::last_write_time(dir_ / "activity.json.tmp-d1r2c3",
                                   std::filesystem::file_time_type::clock::now() - 1h);

  // With a limit of one minute, the files aged 1 h and 2 min qualify and the one aged 0 s does
  // not. The other old files are kept because of their names, which leaves two removals.
  const auto removed = RemoveUnfinishedWrites((dir_ / "activity.json").string(), 1min);
  EXPECT_EQ(removed.size(), 2u);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(dir_ / c.name), !c.removed);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "activity.json.tmp-d1r2c3")) << "only files go";
  // A directory that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(RemoveUnfinishedWrites((dir_ / "missing/activity.json").string(), 1min).empty());
}

TEST(Paths, Join) {
  EXPECT_EQ(JoinPath("data", "a.json"), "data/a.json");
  EXPECT_EQ(JoinPath("data/", "a.json"), "data/a.json");
  EXPECT_EQ(DirName("data/a.json"), "data");
  // A bare file name yields ".", so the result is still a usable directory.
  EXPECT_EQ(DirName("a.json"), ".");
}

}  // namespace
// The cleaning works on the text alone; none of these paths has to exist. Each ".." removes the
// name before it, so "a/b/c/../../d" drops c, then b, and gives "a/d". With no name left to
// remove, ".." is kept in a relative path and dropped at the root: "abc/def/../../.." ends as
// "..", while "/.." ends as "/". Names that merely begin with dots, such as "..." and "..a", are
// ordinary names.
TEST(CleanPathTest, MatchesLexicalCleaning) {
  struct Case {
    const char* in;
    const char* want;
  } const kCases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a/..", "."},
      {"..", ".."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../a/", "/a"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"a/b/c/../../d", "a/d"},
      {"abc/def/../../..", ".."},
      {".../a", ".../a"},
      {"..a/b", "..a/b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

}  // namespace velmaro::common
