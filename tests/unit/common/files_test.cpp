#include "common/files.h"
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace velmaro::common {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  const std::filesystem::path dir_{tmp_.Path()};
};

TEST_F(FilesTest, AtomicWriteReplacesWholeAndSetsMode) {
  ASSERT_TRUE(MakeDirs((dir_ / "a/b").string()));
  std::string path = (dir_ / "a/b/state.json").string();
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
  EXPECT_FALSE(WriteFileAtomic((dir_ / "no/such/dir/x").string(), "x"));
  ASSERT_TRUE(MakeDirs(dir_.string()));
  ASSERT_TRUE(WriteFileAtomic((dir_ / "file").string(), "x"));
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
    if (e.path().filename().string().starts_with("room_mappings.json.corrupt-")) {
      ++copies;
      EXPECT_EQ(*ReadFile(e.path().string()), "{not json");
    }
  }
  EXPECT_EQ(copies, 2);
}

TEST(Paths, Join) {
  EXPECT_EQ(JoinPath("data", "a.json"), "data/a.json");
  EXPECT_EQ(JoinPath("data/", "a.json"), "data/a.json");
  EXPECT_EQ(DirName("data/a.json"), "data");
  EXPECT_EQ(DirName("a.json"), ".");
}

}  // namespace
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
