/*
 * Drives a JsonStore over real files in a temporary directory and checks what Load, Change, Save
 * and EnsureFile do when the file is missing, changes behind the store or cannot be parsed. The
 * fixture's codec counts its decoder calls, so a test can tell a reused value from a fresh parse.
 * Raw text is written past the store to play another writer, and results are read back from disk
 * as exact bytes.
 */
#include "common/json_store.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "support/temp_dir.h"

namespace velmaro::common {
namespace {

// A store of one text field.
struct Value {
  std::string name;
};

class JsonStoreTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  std::string path_ = dir_.File("sub/store.json");
  int decodes_ = 0;
  // Declared last because its initialiser reads path_, which in turn needs dir_, and its decoder
  // captures this to reach decodes_. Members are destroyed in reverse, so the store goes before
  // its directory.
  JsonStore<Value> store_{path_, "test",
                          JsonCodec<Value>{.decode =
                                               [this](Json& doc, bool& unparsable) {
                                                 ++decodes_;
                                                 // GetString leaves the flag alone when doc is not an
                                                 // object, so a top level such as ["Ann"] has to be
                                                 // marked here.
                                                 if (!doc.is_object()) unparsable = true;
                                                 return Value{GetString(doc, "name", "", &unparsable)};
                                               },
                                           .encode =
                                               [](Value& v) {
                                                 return WriteJSON(Json{{"name", v.name}});
                                               }}};

  void writeRaw(const std::string& text) { ASSERT_TRUE(WriteFileAtomic(path_, text).has_value()); }
};

TEST_F(JsonStoreTest, LoadTellsMissingParsedAndUnparsable) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    LoadState want;
    std::string wantName;
  };
  const Case kCases[] = {
      {"missing", std::nullopt, LoadState::Missing, ""},
      {"parsed", R"({"name":"Ann"})", LoadState::Parsed, "Ann"},
      {"null field reads as empty", R"({"name":null})", LoadState::Parsed, ""},
      {"not JSON", R"({"name":)", LoadState::Unparsable, ""},
      {"trailing text", R"({"name":"Ann"} x)", LoadState::Unparsable, ""},
      {"field of another type", R"({"name":5})", LoadState::Unparsable, ""},
      {"top level of another shape", R"(["Ann"])", LoadState::Unparsable, ""},
      {"nested beyond the limit", std::string(100, '[') + std::string(100, ']'), LoadState::Unparsable, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The store is shared by the rows, so the directory is cleared to let a row see no file but
    // its own.
    std::filesystem::remove_all(dir_.File("sub"));
    if (c.file) {
      ASSERT_TRUE(MakeDirs(dir_.File("sub")).has_value());
      writeRaw(*c.file);
    }
    LoadState state{};
    // Load hands back a value even when the file is missing or unparsable, so the result is
    // dereferenced without a check.
    EXPECT_EQ(store_.Load(&state)->name, c.wantName);
    EXPECT_EQ(state, c.want);
  }
}

// The kept value stands for exact bytes: an unchanged file is not parsed
// again, and any change of its bytes is, however the file was changed.
TEST_F(JsonStoreTest, ReusesTheLastValueOnlyWhileTheBytesAreTheSame) {
  ASSERT_TRUE(store_.EnsureFile(Value{"Ann"}).has_value());
  EXPECT_EQ(store_.Load()->name, "Ann");
  EXPECT_EQ(decodes_, 0) << "what was written is what the file holds";

  writeRaw(R"({"name":"Bob"})");  // same size as the written text
  EXPECT_EQ(store_.Load()->name, "Bob");
  // The first Load after the change decodes and this one reuses its value, which is why the count
  // stands at 1. Both texts are 14 bytes long, so comparing sizes would miss the change.
  EXPECT_EQ(store_.Load()->name, "Bob");
  EXPECT_EQ(decodes_, 1);

  // This is valid JSON with a field of the wrong type, so the decoder runs and marks it. Two loads
  // then take the count from 1 to 3.
  writeRaw(R"({"name":5})");
  EXPECT_EQ(store_.Load()->name, "");
  EXPECT_EQ(store_.Load()->name, "");
  EXPECT_EQ(decodes_, 3) << "an unparsable file is read anew every time";
}

TEST_F(JsonStoreTest, ChangeKeepsAnUnparsableFileBeforeReplacingIt) {
  ASSERT_TRUE(MakeDirs(dir_.File("sub")).has_value());
  writeRaw(R"({"name":)");
  const auto before = store_.Load();
  ASSERT_TRUE(store_
                  .Change([](Value& v, LoadState state) {
                    EXPECT_EQ(state, LoadState::Unparsable);
                    v.name = "Cy";
                    // True asks Change to write the edited value; the last call in this test
                    // returns false and the file stays as it is.
                    return true;
                  })
                  .has_value());
  EXPECT_EQ(ReadFile(path_).value_or(""), R"({"name":"Cy"})");
  EXPECT_EQ(before->name, "") << "a snapshot handed out earlier does not change";

  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.File("sub"))) {
    if (entry.path().filename().string().starts_with("store.json.corrupt-")) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadFile(kept[0]).value_or(""), R"({"name":)");

  // A change that writes nothing leaves the file and makes no further copy.
  ASSERT_TRUE(store_.Change([](Value&, LoadState) { return false; }).has_value());
  EXPECT_EQ(ReadFile(path_).value_or(""), R"({"name":"Cy"})");
}

// Opening a store clears what a killed run's writes left beside its file.
TEST(JsonStoreOpenTest, OpeningRemovesTheUnfinishedWritesOfAnEarlierRun) {
  testsupport::TempDir dir;
  const std::string path = dir.File("store.json");
  const std::string leftover = path + ".tmp-Ab12Cd";
  ASSERT_TRUE(WriteFileAtomic(leftover, "{\"name\":\"A").has_value());
  // The leftover is aged before the store opens, since the clean-up happens in the constructor.
  std::filesystem::last_write_time(leftover, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  JsonStore<Value> store(
      path, "test",
      {.decode = [](Json&, bool&) { return Value{}; }, .encode = [](Value&) { return std::string("{}"); }});
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

TEST_F(JsonStoreTest, AFailedWriteIsReturnedAndTheFileReadAgain) {
  ASSERT_TRUE(store_.EnsureFile(Value{"Ann"}).has_value());
  std::filesystem::remove_all(dir_.File("sub"));  // the directory is gone: the write must fail
  auto written = store_.Save(Value{"Bob"});
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().message.find("store.json"), std::string::npos) << written.error().message;
  // Neither the value written first nor the one that failed may be served now: with the file gone,
  // Load has to report Missing and an empty name.
  LoadState state{};
  EXPECT_EQ(store_.Load(&state)->name, "");
  EXPECT_EQ(state, LoadState::Missing);
}

}  // namespace
}  // namespace velmaro::common
