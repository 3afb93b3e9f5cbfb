// The webhook path against the Mews simulator: forwards in the right order,
// records what it forwarded so reconciliation does not repeat it, and
// forwards no check-in built on customers it could not read.
#include <string>
#include <vector>

#include "fixture.h"
#include "mewsconn/webhook.h"
#include "mewsconn/webhook_run.h"

#include <gtest/gtest.h>

namespace velmaro::mewsconn {
namespace {

using Strings = std::vector<std::string>;

// Each forwarded() check below expects just what was forwarded since the check before it, so a
// step does not list earlier calls again.
class WebhookTest : public testing::ConnectorTest {};

TEST_F(WebhookTest, ForwardedStaysAreNotForwardedAgainByReconciliation) {
  const std::string anna = customer("Anna", "Berg", "de-DE");
  const std::string stay = checkedIn(mews.AddRoom("101"), anna);

  // The same ID twice in one batch must still give a single check-in.
  processWebhookReservations(*services, {stay, stay});
  auto bodies = admin.Forwards();
  EXPECT_EQ(forwarded(), Strings{"checkin 101"});
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].body["guest_name"], "Anna Berg");
  EXPECT_EQ(bodies[0].body["language"], "de-DE");
  EXPECT_EQ(synced(), 1u);
  EXPECT_TRUE(reconcile().empty());

  ASSERT_TRUE(mews.CheckOut(stay));
  processWebhookReservations(*services, {stay});
  EXPECT_EQ(forwarded(), Strings{"checkout 101"});
  // The check-out drops the recorded stay; were it kept, reconciliation would see a guest to check
  // out a second time.
  EXPECT_EQ(synced(), 0u);
  EXPECT_TRUE(reconcile().empty());
}

TEST_F(WebhookTest, CheckOutsGoBeforeCheckInsWhateverTheOrderInMews) {
  const std::string room = mews.AddRoom("101");
  // Both orders of the IDs: Mews lists by Id, which is random.
  for (bool leavingFirst : {true, false}) {
    SCOPED_TRACE(leavingFirst);
    const std::string leaving = checkedIn(room, customer("Old", "Guest"));
    // The first guest has to be forwarded as checked in, or there would be no check-out to send
    // for them later.
    processWebhookReservations(*services, {leaving});
    ASSERT_EQ(forwarded(), Strings{"checkin 101"});
    ASSERT_TRUE(mews.CheckOut(leaving));
    const std::string arriving = checkedIn(room, customer("New", "Guest"));
    // Both stays share room 101, so a check-out sent last would clear the guest who has just
    // arrived.
    processWebhookReservations(*services, leavingFirst ? Strings{leaving, arriving} : Strings{arriving, leaving});
    EXPECT_EQ(forwarded(), (Strings{"checkout 101", "checkin 101"}));
    // Empties the room again, so the second round starts from the same state as the first.
    ASSERT_TRUE(mews.CheckOut(arriving));
    processWebhookReservations(*services, {arriving});
    EXPECT_EQ(forwarded(), Strings{"checkout 101"});
  }
}

// A moved guest's old room must be cleared, on either path, or its TV keeps
// greeting them.
TEST_F(WebhookTest, RoomMoveClearsTheOldRoomOnEitherPath) {
  const std::string room101 = mews.AddRoom("101");
  const std::string room102 = mews.AddRoom("102");
  const std::string room103 = mews.AddRoom("103");
  const std::string stay = checkedIn(room101, customer("Anna", "Berg"));
  processWebhookReservations(*services, {stay});
  ASSERT_EQ(forwarded(), Strings{"checkin 101"});

  ASSERT_TRUE(mews.MoveRoom(stay, room102));
  processWebhookReservations(*services, {stay});
  EXPECT_EQ(forwarded(), (Strings{"checkout 101", "checkin 102"}));

  // No webhook is processed for this second move: reconciliation has to find it by comparing Mews
  // with the recorded room 102.
  ASSERT_TRUE(mews.MoveRoom(stay, room103));
  EXPECT_EQ(reconcile(), (Strings{"checkout 102", "checkin 103"}));
  EXPECT_TRUE(reconcile().empty());
}

TEST_F(WebhookTest, UnreadableCustomersLeaveTheCheckInToReconciliation) {
  const std::string stay = checkedIn(mews.AddRoom("101"), customer("Anna", "Berg"));
  // Fails the customer lookup alone, so the reservation can still be read but its guest cannot.
  mews.AddFault({.fault = sim::MewsSimulator::Fault::Status500, .operation = "customers/getAll"});
  processWebhookReservations(*services, {stay});
  EXPECT_TRUE(forwarded().empty());
  // Recording the stay here would make reconciliation take it as done and the check-in would be
  // lost.
  EXPECT_EQ(synced(), 0u);

  mews.ClearFaults();
  EXPECT_EQ(reconcile(), Strings{"checkin 101"});
  EXPECT_EQ(synced(), 1u);
}

TEST_F(WebhookTest, BurstOfWebhooksIsAllProcessedOnThePool) {
  std::vector<std::string> stays;
  for (int i = 0; i < 30; ++i)
    stays.push_back(checkedIn(mews.AddRoom(std::to_string(300 + i)), customer("G", std::to_string(i))));
  // Sends the ID through the real handler, with the token in the query and the reservation ID
  // inside an event.
  const auto webhook = [&](const std::string& id) {
    common::Request r;
    r.method = "POST";
    r.path = "/webhook/mews";
    r.rawQuery = "Token=hook-secret";
    r.body = R"({"Events":[{"Discriminator":"ServiceOrderUpdated","Value":{"Id":")" + id + R"("}}]})";
    return handleMewsWebhook(r, WebhookIntake::Of(*services));
  };
  for (const auto& id : stays) EXPECT_EQ(webhook(id).status, 200);
  // The handler's 200 does not mean the stay was processed; the pool does that later, so the
  // counts hold only once the queue is idle.
  services->webhookQueue->WaitIdle();
  EXPECT_EQ(forwarded().size(), stays.size());
  EXPECT_EQ(synced(), stays.size());
  EXPECT_TRUE(reconcile().empty());
}

}  // namespace
}  // namespace velmaro::mewsconn
