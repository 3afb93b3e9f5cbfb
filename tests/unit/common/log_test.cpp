/*
 * These tests drive the process-wide log through a temporary directory and read the files back as
 * plain messages, so the stamp's changing time never enters a comparison. They cover rotation by
 * size, appending to an earlier file and the fallback to stderr. The rate limiter is tested apart
 * from files, with a fake clock and a vector as its sink.
 */
#include "common/log.h"
#include "support/temp_dir.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmaro::common {
namespace {

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Log lines without their "YYYY/MM/DD HH:MM:SS " stamp.
std::vector<std::string> messagesOf(const std::string& path) {
  // A line of 20 characters or fewer comes back marked "unstamped: ", so a missing stamp or a
  // stray blank line fails the comparison instead of throwing in substr.
  std::vector<std::string> out;
  for (auto& line : linesOf(path)) out.push_back(line.size() > 20 ? line.substr(20) : "unstamped: " + line);
  return out;
}

class LogFileTest : public ::testing::Test {
 protected:
  // The log target outlives a test, so it is reset here, before tmp_ is destroyed along with the
  // fixture.
  void TearDown() override { LogToFile({}); }
  testsupport::TempDir tmp_;
};

TEST_F(LogFileTest, RotatesBySizeKeepingTheNewestFiles) {
  // Each line is 20 (stamp) + 7 + 1 bytes: two fit in 60, a third does not.
  std::string path = tmp_.File("velmaro.log");
  LogToFile({.path = path, .maxBytes = 60, .kept = 2});
  for (int i = 1; i <= 9; ++i) LogLine("line #" + std::to_string(i));

  EXPECT_EQ(messagesOf(path), (std::vector<std::string>{"line #9"}));
  EXPECT_EQ(messagesOf(path + ".1"), (std::vector<std::string>{"line #7", "line #8"}));
  EXPECT_EQ(messagesOf(path + ".2"), (std::vector<std::string>{"line #5", "line #6"}));
  EXPECT_EQ(tmp_.FilesStartingWith("velmaro.log").size(), 3u);
}

TEST_F(LogFileTest, PrintedLinesAreStampedAndAnExistingFileIsContinued) {
  std::string path = tmp_.File("velmaro.log");
  { std::ofstream(path) << "2020/01/01 00:00:00 from an earlier run\n"; }
  LogToFile({.path = path});
  PrintLine("Velmaro \u2014 Starting all services...");
  // The message brings its own line feed, yet must give one line with no blank one after it.
  LogLine("[cmnd-soap] something happened\n");
  EXPECT_EQ(messagesOf(path),
            (std::vector<std::string>{"from an earlier run", "Velmaro \u2014 Starting all services...",
                                      "[cmnd-soap] something happened"}));
}

TEST_F(LogFileTest, LinesGoToStderrWhileTheFileCannotBeOpened) {
  LogToFile({.path = tmp_.File("missing-dir/velmaro.log")});
  ::testing::internal::CaptureStderr();
  LogLine("still seen");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("still seen\n"), std::string::npos);
}

// 50 alike failures in 10 s give one line per cause; after the window the
// next line of a cause goes out and says how many were left out.
TEST(RateLimitedLogTest, OneLinePerCausePerWindow) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::string> lines;
  RateLimitedLog log(
      std::chrono::minutes(1), [&] { return now; }, [&](std::string_view line) { lines.emplace_back(line); });
  for (int i = 0; i < 50; ++i) {
    log.Log("checkin refused", "room " + std::to_string(i) + " refused");
    if (i % 10 == 0) log.Log("checkout timeout", "checkout timed out");
    now += std::chrono::milliseconds(200);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"room 0 refused", "checkout timed out"}));
  // The loop moved the clock 50 x 200 ms = 10 s, so this puts it 70 s past the first lines,
  // outside their one-minute window.
  now += std::chrono::minutes(1);
  log.Log("checkin refused", "room 7 refused");
  // Room 7 has just opened a new window for this cause, so room 8 is held back.
  log.Log("checkin refused", "room 8 refused");
  log.Log("checkout timeout", "checkout timed out");
  EXPECT_EQ(lines, (std::vector<std::string>{"room 0 refused", "checkout timed out",
                                             "room 7 refused (49 more like it since the last such line)",
                                             "checkout timed out (4 more like it since the last such line)"}));
}

}  // namespace
}  // namespace velmaro::common
