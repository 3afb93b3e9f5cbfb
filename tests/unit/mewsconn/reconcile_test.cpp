// Reconciliation against the Mews simulator: what is forwarded, what is not
// (an unchanged stay, a long stay, a guest whose customer could not be read),
// and the room list it answers with.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/files.h"
#include "fixture.h"

#include <gtest/gtest.h>

namespace velmaro::mewsconn {
namespace {

using common::Json;
using Strings = std::vector<std::string>;

// Runs reconciliation against a simulated Mews and looks at what reaches the admin side, what is
// kept as synced and what the caller is answered. A test first puts rooms, customers and stays
// into the simulator, then runs reconciliation one or more times, changing Mews or adding faults
// in between. The synced state lives on from run to run within a test, so the order of the runs
// matters: a second run without changes shows whether the first was recorded. Reading the forwards
// between runs returns those since the last reading, which keeps the runs apart.
class ReconcileTest : public testing::ConnectorTest {};

TEST_F(ReconcileTest, ForwardsEachDifferenceOnceAndNothingElse) {
  const std::string room = mews.AddRoom("101");
  const std::string anna = customer("Anna", "Berg", "de-DE");
  const std::string stay = checkedIn(room, anna);

  struct Step {
    const char* name;
    // Run just before the step's reconciliation, so the step sees Mews as it is after this change.
    std::function<void()> change;
    Strings want;
  };
  // The steps build on one another and cannot be reordered. A language change is forwarded as
  // another "checkin 101"; what sets it apart from a new guest is the "changes" part of its body,
  // checked after the loop.
  const std::vector<Step> steps = {
      {"new check-in", [] {}, {"checkin 101"}},
      {"unchanged stay", [] {}, {}},
      {"language change", [&] { ASSERT_TRUE(mews.SetLanguage(anna, "fr-FR")); }, {"checkin 101"}},
      {"after the change", [] {}, {}},
      {"check-out", [&] { ASSERT_TRUE(mews.CheckOut(stay)); }, {"checkout 101"}},
      {"after the check-out", [] {}, {}},
  };
  // Collects the bodies across all steps, because the loop itself compares just the short form of
  // each forward.
  std::vector<Json> bodies;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // An ASSERT inside the lambda leaves the lambda and not the test, so after a failed change the
    // loop still goes on to reconcile.
    step.change();
    auto got = Reconcile(*services);
    ASSERT_TRUE(got) << got.error().message;
    // The bodies are copied before forwarded() is called, since that call empties the list for the
    // next step.
    for (const auto& f : admin.Forwards()) {
      bodies.push_back(f.body);
      EXPECT_EQ(f.key, "admin-key");
    }
    EXPECT_EQ(forwarded(), step.want);
  }
  // Check-in, language change and check-out, in that order; the indexes below rely on it.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["guest_name"], "Anna Berg");
  EXPECT_EQ(bodies[0]["language"], "de-DE");
  // The test gave a name and a language only; sex and birthday come from what the fixture fills in
  // for a customer.
  EXPECT_EQ(bodies[0]["sex"], "Female");
  EXPECT_EQ(bodies[0]["birthday"], "1980-02-29");
  EXPECT_EQ(bodies[0]["reservation_id"], stay);
  EXPECT_FALSE(bodies[0].contains("changes"));
  EXPECT_EQ(bodies[1]["changes"], (Json{{"language", {{"from", "de-DE"}, {"to", "fr-FR"}}}}));
  // Compared as a whole: a check-out carries the room and the reservation and none of the guest's
  // data.
  EXPECT_EQ(bodies[2], (Json{{"mews_room", "101"}, {"reservation_id", stay}}));
  // After the check-out the file holds an empty object. A file that cannot be read becomes "" and
  // fails the comparison.
  EXPECT_EQ(common::ReadFile(services->cfg.SyncedStateFile()).value_or(""), "{}");
}

TEST_F(ReconcileTest, LongStaysAndMoreThanAPageOfGuestsStayCheckedIn) {
  // 150 guests (more than one page of 100), every third one's reservation
  // untouched for 8 days.
  for (int i = 0; i < 150; ++i) {
    // The last argument is the age in days: i = 0, 3, 6 and so on up to 147 get 8, which makes 50
    // old stays among 150. Room names run from 200 to 349, so no two stays share a room.
    checkedIn(mews.AddRoom(std::to_string(200 + i)), customer("Guest", std::to_string(i)), i % 3 == 0 ? 8 : 0);
  }
  EXPECT_EQ(reconcile().size(), 150u);
  EXPECT_EQ(synced(), 150u);

  // The second run is the real check: a stay lost to paging or left out for its age would now look
  // departed and be forwarded as a check-out.
  auto again = Reconcile(*services);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(forwarded().empty());
  EXPECT_EQ(again->reply["occupied"], 150);
  EXPECT_EQ(again->reply["synced_count"], 150);
}

TEST_F(ReconcileTest, UnreadableCustomersRenameNobodyAndAreCaughtUpLater) {
  const std::string stays = customer("Stays", "Here");
  const std::string leaves = customer("Leaves", "Today");
  checkedIn(mews.AddRoom("101"), stays);
  const std::string leaving = checkedIn(mews.AddRoom("102"), leaves);
  ASSERT_EQ(reconcile().size(), 2u);

  // Three things change while customers cannot be read: a new name, a departure and an arrival. Of
  // these the departure alone can be handled without the customer.
  ASSERT_TRUE(mews.SetName(stays, "Stays", "Renamed"));
  ASSERT_TRUE(mews.CheckOut(leaving));
  checkedIn(mews.AddRoom("103"), customer("New", "Arrival"));
  mews.AddFault({.fault = sim::MewsSimulator::Fault::Status500, .operation = "customers/getAll"});

  auto blind = Reconcile(*services);
  ASSERT_TRUE(blind) << blind.error().message;
  // The run still succeeds; this flag is how the caller learns that guests were missing.
  EXPECT_TRUE(blind->customersMissing);
  EXPECT_EQ(forwarded(), Strings{"checkout 102"});
  {
    // The state is read under its lock, and the block ends the lock before the next reconciliation
    // works on the same state.
    common::Locked lock(*services->state);
    ASSERT_EQ(services->state->Len(), 1u);
    // The name from the first run must survive. Replacing it with a placeholder would send a wrong
    // name to the TV and record it as synced. The arrival in 103 is not recorded either, hence the
    // length of 1.
    EXPECT_EQ(services->state->Entries().begin()->second.GuestName, "Stays Here");
  }

  mews.ClearFaults();
  auto caughtUp = reconcile();
  std::sort(caughtUp.begin(), caughtUp.end());  // rooms come in no fixed order
  // The rename and the arrival both come through as check-ins once customers can be read again.
  EXPECT_EQ(caughtUp, (Strings{"checkin 101", "checkin 103"}));
  EXPECT_TRUE(reconcile().empty());
}

// While the rooms' categories cannot be read, nobody can tell a room from a
// parking spot: those stays wait, and nobody is checked out for it.
TEST_F(ReconcileTest, UnreadableRoomKindsForwardNothing) {
  const std::string suite = mews.AddCategory("Suite");
  checkedIn(mews.AddRoom("101", suite), customer("Anna", "Berg"));
  // With a count of 1 the fault is used up by the first run, so the second one below succeeds
  // without clearing it.
  mews.AddFault({.fault = sim::MewsSimulator::Fault::Status500, .operation = "resourceCategories/getAll", .count = 1});
  auto blind = Reconcile(*services);
  ASSERT_TRUE(blind) << blind.error().message;
  // The stay is counted as incomplete instead of being dropped, so it is still there to be greeted
  // on the next run.
  EXPECT_EQ(blind->incomplete, 1);
  EXPECT_TRUE(forwarded().empty());
  EXPECT_EQ(reconcile(), Strings{"checkin 101"});
}

TEST_F(ReconcileTest, MewsFailureAnswers500AndTouchesNothing) {
  checkedIn(mews.AddRoom("101"), customer("Anna", "Berg"));
  ASSERT_EQ(reconcile().size(), 1u);
  // Kept as text, so that the comparison below also notices a file rewritten with different
  // content.
  const std::string before = common::ReadFile(services->cfg.SyncedStateFile()).value_or("");

  // Either list alone must be enough to stop the run: an empty answer taken for the truth would
  // check out the tracked guest.
  for (const char* operation : {"resources/getAll", "reservations/getAll/2023-06-06"}) {
    SCOPED_TRACE(operation);
    // Removes the fault of the previous pass, so that one operation fails at a time.
    mews.ClearFaults();
    mews.AddFault({.fault = sim::MewsSimulator::Fault::Status500, .operation = operation});
    common::Request get;
    get.method = "GET";
    auto reply = handleRoomStatus(get, *services);
    EXPECT_EQ(reply.status, 500);
    // A body that is no JSON becomes a null value, so the check fails with the body printed. The
    // text after the prefix is left open.
    EXPECT_TRUE(
        common::GetString(common::ParseJSON(reply.body).value_or(Json()), "error").starts_with("mews API error 500: "))
        << reply.body;
    EXPECT_TRUE(forwarded().empty());
    EXPECT_EQ(synced(), 1u);
    EXPECT_EQ(common::ReadFile(services->cfg.SyncedStateFile()).value_or(""), before);
  }
}

TEST_F(ReconcileTest, RoomListShowsEveryRoomSortedWithCategoryAndGuest) {
  const std::string suite = mews.AddCategory("Suite");
  // Added as B2, A1, C3, so the sorted order expected below cannot come from the order of adding.
  // A1 and C3 get no category.
  const std::string b2 = mews.AddRoom("B2", suite);
  mews.AddRoom("A1");
  const std::string c3 = mews.AddRoom("C3");
  checkedIn(b2, customer("Anna", "Berg", "de-DE"));
  // An id that no customer in the simulator has: the stay is real but its guest cannot be found.
  checkedIn(c3, "no-such-customer");

  auto got = Reconcile(*services);
  ASSERT_TRUE(got) << got.error().message;
  const auto& reply = got->reply;
  EXPECT_EQ(reply["total"], 3);
  EXPECT_EQ(reply["occupied"], 2);
  EXPECT_EQ(reply["vacant"], 1);
  // The guest Mews could not give is shown but not tracked: no TV is told
  // "Unknown Guest" for a guest Mews knows.
  EXPECT_EQ(reply["synced_count"], 1);
  ASSERT_EQ(reply["rooms"].size(), 3u);

  Strings names;
  for (const auto& room : reply["rooms"]) names.push_back(room["name"]);
  EXPECT_EQ(names, (Strings{"A1", "B2", "C3"}));
  const auto& a1 = reply["rooms"][0];
  EXPECT_EQ(a1["category"], "N/A");
  EXPECT_FALSE(a1["is_occupied"].get<bool>());
  EXPECT_TRUE(a1["guest"].is_null());
  const auto& b = reply["rooms"][1];
  EXPECT_EQ(b["id"], b2);
  EXPECT_EQ(b["category"], "Suite");
  EXPECT_EQ(b["guest"]["name"], "Anna Berg");
  EXPECT_EQ(b["guest"]["language"], "de-DE");
  EXPECT_EQ(b["guest"]["birthday"], "1980-02-29");
  // The date depends on when the test runs, so just its length is checked: 10 characters, as in
  // 2025-03-16, with no time behind it.
  EXPECT_EQ(b["guest"]["checkout_date"].get<std::string>().size(), 10u);
  const auto& unknown = reply["rooms"][2]["guest"];
  EXPECT_EQ(unknown["name"], "Unknown");
  EXPECT_EQ(unknown["sex"], "N/A");
  EXPECT_EQ(unknown["language"], "N/A");
  // Keys of a room in their fixed order.
  Strings keys;
  for (const auto& [key, value] : b.items()) keys.push_back(key);
  // The order is part of the check: a JSON type that sorts its keys would put "category" first.
  EXPECT_EQ(keys, (Strings{"id", "name", "state", "type", "category", "is_occupied", "guest"}));
}

}  // namespace
}  // namespace velmaro::mewsconn
