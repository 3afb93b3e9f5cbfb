/*
 * Checks how the receiver finds the message type and echo token in a request, what it answers and
 * what it logs. The detectors and the log writer are called directly; the rest goes through
 * handleHTNG under a fixed clock, which makes timestamps and generated tokens predictable.
 * Requests and replies end up in one log file in the data directory, which moves to a ".1" name
 * when full.
 */
#include "cmndsoap/htng_receiver.h"

#include <chrono>
#include <filesystem>
#include <string>

#include "cmndsoap/replies.h"
#include "cmndsoap/soap.h"
#include "common/clock.h"
#include "common/files.h"
#include "config/config.h"
#include "support/fixed_clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace velmaro::cmndsoap {
namespace {

using testsupport::TempDir;

// Type and token are searched for separately, and the first match wins in each. The htng prefix is
// passed over, so HTNG_B counts, while the token may come from another element or from the end of
// a longer name such as MyEchoToken. Tokens stay undecoded.
TEST(HTNGReceiver, DetectsTypeAndEchoToken) {
  struct Case {
    const char* name;
    const char* body;
    const char* type;
    const char* token;
  };
  const Case kCases[] = {
      {"ns-digit prefix", R"(<soap:Body><ns2:HTNG_HotelRoomStatusSearchRQ EchoToken="A1">)",
       "HTNG_HotelRoomStatusSearchRQ", "A1"},
      {"unprefixed", R"(<HTNG_HotelCheckInNotifRQ Version="2.0" EchoToken="x&amp;y">)", "HTNG_HotelCheckInNotifRQ",
       "x&amp;y"},
      {"other prefixes are not read", R"(<htng:HTNG_HotelCheckInNotifRQ EchoToken="B">)", "unknown", "B"},
      {"first HTNG element counts", R"(<htng:HTNG_A/><HTNG_B/><ns10:HTNG_C/>)", "HTNG_B", ""},
      {"token of a header element, or a longer name", R"(<h:Hdr MyEchoToken="H1"/><HTNG_X EchoToken="X1">)", "HTNG_X",
       "H1"},
      {"empty token", R"(<HTNG_X EchoToken="" x="EchoToken=&quot;">)", "HTNG_X", ""},
      {"not XML", "EchoToken=\"unterminated", "unknown", ""},
      {"empty body", "", "unknown", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectMessageType(c.body), c.type);
    EXPECT_EQ(DetectEchoToken(c.body), c.token);
  }
}

class HTNGReceiverTest : public ::testing::Test {
 protected:
  // Nanoseconds since the epoch, 2025-03-14 08:26:53 UTC. The same number in hexadecimal,
  // 182c9df0b9fa8f15, is the token the receiver generates when a request has none.
  static common::TimePoint fixedNow() {
    return common::TimePoint(
        std::chrono::duration_cast<common::TimePoint::duration>(std::chrono::nanoseconds(1741940813123456789LL)));
  }
  void SetUp() override { cfg_.DataDir = dir_.Path(); }

  common::Response post(std::string body, std::string method = "POST") {
    common::Request request;
    request.method = std::move(method);
    request.target = request.path = "/htng-receiver.php";
    request.body = std::move(body);
    return handleHTNG(request, cfg_);
  }
  std::string log() const { return common::ReadFile(dir_.File("htng_receiver.log")).value_or("<missing>"); }

  testsupport::FixedClock clock_{fixedNow()};
  TempDir dir_;
  config::Config cfg_;
  // The log's time: local, "YYYY-MM-DD HH:MM:SS".
  std::string logTime_ = [] {
    // The first 19 characters end at the seconds, which drops the fraction and zone; position 10
    // holds the 'T' that the log shows as a space.
    std::string t = common::LocalRFC3339(fixedNow()).substr(0, 19);
    t[10] = ' ';
    return t;
  }();
  std::string stamp_ = common::LocalRFC3339(fixedNow());
};

// Expected replies come from the project's own renderers, so the test checks which one is picked
// and with which token and time, not the XML itself. Only the room status search has its own
// reply.
TEST_F(HTNGReceiverTest, AnswersAndLogsEachRequest) {
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    std::string reply;
    std::string logType;
    std::string logToken;
  };
  const Case kCases[] = {
      {"room status search", "POST", R"(<ns2:HTNG_HotelRoomStatusSearchRQ EchoToken="A<1"/>)",
       RenderHTNGRoomStatusSearchResponse({.EchoToken = "A<1", .Timestamp = stamp_}), "HTNG_HotelRoomStatusSearchRQ",
       "A<1"},
      {"any other message", "POST", R"(<HTNG_HotelCheckInNotifRQ EchoToken="E7"/>)",
       RenderHTNGResponse({.EchoToken = "E7", .Timestamp = stamp_}), "HTNG_HotelCheckInNotifRQ", "E7"},
      {"GET without body", "GET", "", RenderHTNGResponse({.EchoToken = "ECHO-182c9df0b9fa8f15", .Timestamp = stamp_}),
       "unknown", "ECHO-182c9df0b9fa8f15"},
  };
  // The cases append to one log, so the expected text grows with them, by a request entry and a
  // response entry each time.
  std::string expectedLog;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    common::Response response = post(c.body, c.method);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(common::FindHeader(response.headers, "Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(response.body, c.reply);
    expectedLog += "[" + logTime_ + "] Request:\n" + c.body + "\n\n";
    expectedLog += "[" + logTime_ + "] Response: " + c.logType + " with EchoToken: " + c.logToken + "\n\n";
  }
  EXPECT_EQ(log(), expectedLog);
  EXPECT_EQ(std::filesystem::status(dir_.File("htng_receiver.log")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
}

TEST_F(HTNGReceiverTest, ReplyIsTheSameWhenTheLogCannotBeWritten) {
  std::string body = R"(<HTNG_HotelCheckInNotifRQ EchoToken="E7"/>)";
  std::string normal = post(body).body;
  std::filesystem::remove(dir_.File("htng_receiver.log"));
  // A directory in the log's place cannot be opened for writing, even by root.
  std::filesystem::create_directory(dir_.File("htng_receiver.log"));
  common::Response response = post(body);
  EXPECT_EQ(response.status, 200);
  // The clock stands still, so both replies carry the same timestamp and can be compared as text.
  EXPECT_EQ(response.body, normal);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("htng_receiver.log")));
  // The failed write must not set the directory aside as if it were a full log.
  EXPECT_FALSE(common::FileExists(dir_.File("htng_receiver.log.1")));
}

TEST_F(HTNGReceiverTest, MultiMegabyteBodiesAreMatchedInLinearTime) {
  // Deeply "nested" markup and a token that never closes: a backtracking
  // engine would recurse or crawl here.
  std::string body = std::string(3 << 20, '<') + "ns2:HTNG_Late EchoToken=\"" + std::string(1 << 20, 'x');
  // Only the last of the 3145728 '<' characters begins a match for the type. The token's closing
  // quote never comes, so the receiver falls back to a generated ECHO- token.
  common::Response response = post(body);
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(response.body.find("<HTNG_ResponseRS"), std::string::npos);
  EXPECT_NE(response.body.find("EchoToken=\"ECHO-"), std::string::npos);
  EXPECT_NE(log().find("] Response: HTNG_Late with EchoToken: ECHO-"), std::string::npos);
}

// The limit is tested before writing: when the current size plus the entry exceeds it, the file
// becomes ".1", replacing an older one, and the entry starts a new file. An entry is thus not
// split between two files.
TEST(HTNGLog, SetsAFullFileAsideKeepingOneAndWholeEntries) {
  TempDir dir;
  std::string path = dir.File("htng_receiver.log");
  const std::string a(60, 'a'), b(60, 'b'), c(60, 'c'), big(250, 'd');
  AppendHTNGLog(path, a, 100);
  AppendHTNGLog(path, b, 100);  // 120 > 100: a is set aside
  EXPECT_EQ(common::ReadFile(path + ".1").value_or(""), a);
  EXPECT_EQ(common::ReadFile(path).value_or(""), b);
  AppendHTNGLog(path, c, 100);  // the older file goes, one is kept
  EXPECT_EQ(common::ReadFile(path + ".1").value_or(""), b);
  AppendHTNGLog(path, big, 100);  // an entry larger than the limit still goes whole into a fresh file
  EXPECT_EQ(common::ReadFile(path).value_or(""), big);
  // The current file already holds 250 bytes, so this 60-byte entry moves it aside.
  AppendHTNGLog(path, a, 100);
  EXPECT_EQ(common::ReadFile(path + ".1").value_or(""), big);
  EXPECT_EQ(common::ReadFile(path).value_or(""), a);
  // Five entries leave two files, the current one and ".1"; the first three entries have been
  // dropped.
  EXPECT_EQ(dir.FilesStartingWith("htng_receiver.log").size(), 2u);
}

}  // namespace
}  // namespace velmaro::cmndsoap
