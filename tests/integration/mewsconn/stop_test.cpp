// The orderly stop of the real process: a stop in the middle of a burst of
// webhooks ends only once every reservation the connector acknowledged was
// looked at and forwarded; a second signal does not wait.
#include <signal.h>

#include <string>
#include <vector>

#include "mewsconn_process.h"

namespace velmaro::testing {
namespace {

class StopTest : public MewsconnProcessTest {
 protected:
  // Checked-in stays in rooms 301.., each acknowledged by the connector
  // through a webhook of its own; returns the guests' last names by room.
  std::vector<std::pair<std::string, std::string>> acknowledgedArrivals(int count) {
    std::vector<std::pair<std::string, std::string>> rooms;
    for (int i = 0; i < count; ++i) {
      const std::string room = std::to_string(301 + i);
      const std::string last = "Arrival" + std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i);
      const std::string id = stay(mews_.AddRoom(room), guest("Guest", last, "en"), true);
      auto sent = mews_.NotifyReservations({id});
      EXPECT_EQ(sent.status, 200) << id;
      rooms.emplace_back(room, last);
    }
    return rooms;
  }
};

TEST_F(StopTest, StopDuringAWebhookBurstForwardsEveryAcknowledgedStayAndExitsZero) {
  startVelmaro();
  // Each CMND exchange takes a while, so most of the burst still waits in
  // the connector's queue when the stop comes.
  cmnd_.SetFault(CMNDSimulator::Fault::Slow, 100ms);
  const auto rooms = acknowledgedArrivals(16);
  ASSERT_LT(greetings(rooms.back().first), 1) << "the burst was over before the stop";

  ASSERT_EQ(::kill(proc_->Pid(), SIGTERM), 0);
  auto status = proc_->WaitExit(40s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0);
  for (const auto& [room, last] : rooms) EXPECT_TRUE(tvGreets(room, last)) << room;
  const std::string err = proc_->Stderr();
  EXPECT_NE(err.find("Velmaro \u2014 SIGTERM: stopping"), std::string::npos);
  EXPECT_NE(err.find("Velmaro \u2014 stopped"), std::string::npos);
  EXPECT_EQ(err.find("Stopped before looking at"), std::string::npos);
}

TEST_F(StopTest, SecondSignalEndsAtOnce) {
  startVelmaro();
  cmnd_.SetFault(CMNDSimulator::Fault::Slow, 2s);
  acknowledgedArrivals(3);
  ASSERT_EQ(::kill(proc_->Pid(), SIGINT), 0);
  ASSERT_TRUE(proc_->WaitForStderr({"Velmaro \u2014 SIGINT: stopping"}));
  ASSERT_EQ(::kill(proc_->Pid(), SIGTERM), 0);
  auto status = proc_->WaitExit(3s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(proc_->Stderr().find("Velmaro \u2014 SIGTERM again: ending at once"), std::string::npos);
}

}  // namespace
}  // namespace velmaro::testing
