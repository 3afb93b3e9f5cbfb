// The one decision of both paths, as a table: what Mews shows, the synced
// record and the TVs' state in, the forwards out.
#include <string>
#include <vector>

#include "mewsconn/sync_core.h"

#include <gtest/gtest.h>

namespace velmaro::mewsconn {
namespace {

using Strings = std::vector<std::string>;

// Checks the decision of what to forward, with no network, files or simulator involved. The small
// builders make stays, synced records and TV states that agree with each other by default, so a
// row of the table spells out just what differs. Each case goes into PlanSync as the stays read,
// the synced table, an optional view of the TVs and the refused stays, and the plan that comes
// back is flattened into short strings for comparison. Two further tests look inside the plan, at
// the changes a check-in carries and at the stay shown in each room. The time is passed in, so the
// back-off needs no waiting.
guestInfo stay(const std::string& id, const std::string& room, const std::string& name = "Anna Berg",
               const std::string& state = "Started") {
  guestInfo g;
  g.ReservationID = id;
  g.RoomNumber = room;
  g.GuestName = name;
  g.Language = "en-US";
  g.State = state;
  return g;
}

// Made from stay() through Props(), so the record equals what an unchanged stay would give; a
// change to the defaults there reaches both sides. The id is left empty because the synced table
// has it as its key.
TrackedProps tracked(const std::string& room, const std::string& name = "Anna Berg") {
  return stay("", room, name).Props();
}

// An empty id gives a TV that is known and free, which is not the same as one whose state is
// unknown. Language and check-out date stay unset, and an unset value is not held against the
// stay: a plain showing("r1") is adopted although the stay has "en-US".
TVRoom showing(const std::string& id, const std::string& name = "Anna Berg") {
  return TVRoom{.mapped = true, .known = true, .occupied = !id.empty(), .reservationID = id, .guestName = name};
}

// What else the TV was told.
TVRoom told(TVRoom t, const std::string& language, const std::string& checkout = "") {
  t.language = language;
  t.checkoutDate = checkout;
  return t;
}

// A stay dated 2027-01-09 matches a TV told 2027-01-09T00:00:00 and is adopted, while a TV told
// 2027-01-08 gets a new check-in.
guestInfo dated(guestInfo g, const std::string& checkout) {
  g.CheckoutDate = checkout;
  return g;
}

// "checkout r1@101", "checkin r2@101", "change r1@102", "repair ...",
// "adopt ...", "forget r1", "wait r1", in plan order.
Strings describe(const SyncPlan& plan) {
  // The groups are put out in a fixed order, adopted first and waiting last. A check-out standing
  // before a check-in in an expected list therefore comes from this function and says nothing
  // about when either is sent; order is checked within a group.
  Strings out;
  for (const auto& g : plan.adopted) out.push_back("adopt " + g.ReservationID + "@" + g.RoomNumber);
  for (const auto& id : plan.forgotten) out.push_back("forget " + id);
  for (const auto& s : plan.checkouts) {
    // A step that does not forget the record is written as "clear": the TV of a room is emptied
    // while the stay itself lives on elsewhere or was never tracked.
    out.push_back(std::string(s.forgets ? "checkout " : "clear ") + s.guest.ReservationID + "@" + s.guest.RoomNumber);
  }
  for (const auto& s : plan.checkins) {
    // Any kind other than Change and Repair prints as a plain check-in, so a new kind would need a
    // word of its own here to be told apart.
    const char* kind = s.kind == SyncStep::Kind::Change   ? "change "
                       : s.kind == SyncStep::Kind::Repair ? "repair "
                                                          : "checkin ";
    out.push_back(kind + s.guest.ReservationID + "@" + s.guest.RoomNumber);
  }
  for (const auto& id : plan.waiting) out.push_back("wait " + id);
  return out;
}

TEST(PlanSyncTest, DecidesWhatToForward) {
  // Taken once and used both for the refused rows and for the input, so the age of a refusal is
  // exact. The last row is refused precisely kRefusedBackoff ago and is offered again, which puts
  // the boundary itself on the side of trying again.
  const SteadyTime now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    // When true, a tracked stay missing from the list counts as gone and is checked out. When
    // false, as for a webhook, the list holds just the stays in question, and a tracked stay it
    // does not name is left alone.
    bool wholeHotel;
    std::vector<guestInfo> stays;
    SyncedTable synced;
    // No value means the TVs' state is not available and the records alone decide. An empty view
    // is different: it is there but lacks the room, so a refused stay keeps waiting. A room that
    // is mapped but not known is not repaired, since nothing says its TV was cleared.
    std::optional<TVView> tv;
    Strings want;
    // Maps a stay to the room it was refused for and the time. Such a stay is tried again when its
    // room is mapped or when the back-off is over.
    RefusedStays refused = {};
    // Stays that Mews lists but that could not be read whole. They must not be taken for departed,
    // so a tracked one gets no check-out.
    std::set<std::string> incomplete = {};
    // Maps a stay to its room, for stays that have left while a TV still shows them. Without an
    // entry here the TV is left alone: "MANUAL" is not cleared, "r9" is.
    std::map<std::string, std::string> departedOnTV = {};
  };
  // Two patterns are worth tracing. A move from 101 to 102 gives "clear r1@101" and then "change
  // r1@102", so the old TV is emptied without losing the record. In a shared room the tracked
  // guest keeps the TV even when the other one is listed first, and the other is greeted in the
  // same plan that checks the tracked one out.
  const std::vector<Case> kCases = {
      {"new stay", true, {stay("r1", "101")}, {}, std::nullopt, {"checkin r1@101"}},
      {"unchanged stay", true, {stay("r1", "101")}, {{"r1", tracked("101")}}, std::nullopt, {}},
      {"changed name",
       true,
       {stay("r1", "101", "Anna Lind")},
       {{"r1", tracked("101")}},
       std::nullopt,
       {"change r1@101"}},
      {"moved: old room cleared by reservation, then the change",
       true,
       {stay("r1", "102")},
       {{"r1", tracked("101")}},
       std::nullopt,
       {"clear r1@101", "change r1@102"}},
      {"tracked stay gone from the listing", true, {}, {{"r1", tracked("101")}}, std::nullopt, {"checkout r1@101"}},
      {"a stay not read whole is left as it is", true, {}, {{"r1", tracked("101")}}, std::nullopt, {}, {}, {"r1"}},
      {"webhook: checked out and tracked",
       false,
       {stay("r1", "101", "", "Processed")},
       {{"r1", tracked("101")}},
       std::nullopt,
       {"checkout r1@101"}},
      {"webhook: checked out but never tracked", false, {stay("r1", "101", "", "Processed")}, {}, std::nullopt, {}},
      {"webhook: tracked stays it does not name stay",
       false,
       {stay("r2", "102")},
       {{"r1", tracked("101")}},
       std::nullopt,
       {"checkin r2@102"}},
      {"webhook: a second guest in a tracked guest's room is not greeted",
       false,
       {stay("r2", "101")},
       {{"r1", tracked("101")}},
       std::nullopt,
       {}},
      {"shared room: the tracked guest keeps the TV",
       true,
       {stay("r0", "101", "Bo Li"), stay("r1", "101")},
       {{"r1", tracked("101")}},
       std::nullopt,
       {}},
      {"shared room: the one who stays is greeted when the other leaves",
       true,
       {stay("r2", "101", "Bo Li")},
       {{"r1", tracked("101")}},
       std::nullopt,
       {"checkout r1@101", "checkin r2@101"}},
      {"new stay already on its TV (record lost)",
       true,
       {stay("r1", "101")},
       {},
       TVView{{"101", showing("r1")}},
       {"adopt r1@101"}},
      {"new stay, TV shows another name",
       true,
       {stay("r1", "101")},
       {},
       TVView{{"101", showing("r1", "Someone Else")}},
       {"checkin r1@101"}},
      {"new stay on its TV in another language (record lost)",
       true,
       {stay("r1", "101")},
       {},
       TVView{{"101", told(showing("r1"), "de-DE")}},
       {"checkin r1@101"}},
      {"new stay on its TV with another check-out date (record lost)",
       true,
       {dated(stay("r1", "101"), "2027-01-09")},
       {},
       TVView{{"101", told(showing("r1"), "en-US", "2027-01-08")}},
       {"checkin r1@101"}},
      {"new stay on its TV, language and dates as Mews has them",
       true,
       {dated(stay("r1", "101"), "2027-01-09")},
       {},
       TVView{{"101", told(showing("r1"), "en-US", "2027-01-09T00:00:00")}},
       {"adopt r1@101"}},
      {"tracked and unchanged, the TV told another language (stopped after the forward)",
       true,
       {stay("r1", "101")},
       {{"r1", tracked("101")}},
       TVView{{"101", told(showing("r1"), "de-DE")}},
       {"change r1@101"}},
      {"tracked and unchanged, the TV told another name",
       true,
       {stay("r1", "101")},
       {{"r1", tracked("101")}},
       TVView{{"101", showing("r1", "Anna Lind")}},
       {"change r1@101"}},
      {"webhook: a sharer is not greeted over the unread stay its room's TV shows",
       false,
       {stay("r2", "101", "Bo Li")},
       {},
       TVView{{"101", showing("r1")}},
       {},
       {},
       {"r1"}},
      {"reconciliation: the room's other stay is greeted when the one on its TV is gone",
       true,
       {stay("r2", "101", "Bo Li")},
       {},
       TVView{{"101", showing("r1")}},
       {"checkin r2@101"},
       {},
       {"r1"}},
      {"unchanged stay, TV cleared behind its back",
       true,
       {stay("r1", "101")},
       {{"r1", tracked("101")}},
       TVView{{"101", showing("")}},
       {"repair r1@101"}},
      {"unchanged stay, TV never told (no gateway record)",
       true,
       {stay("r1", "101")},
       {{"r1", tracked("101")}},
       TVView{{"101", TVRoom{.mapped = true}}},
       {}},
      {"TV shows a departed stay nobody tracks",
       true,
       {},
       {},
       TVView{{"101", showing("r9")}},
       {"clear r9@101"},
       {},
       {},
       {{"r9", "101"}}},
      {"TV shows a stay Mews does not know (by hand)", true, {}, {}, TVView{{"101", showing("MANUAL")}}, {}},
      {"TV shows a stay that moved on",
       true,
       {stay("r1", "102")},
       {{"r1", tracked("102")}},
       TVView{{"101", showing("r1")}, {"102", showing("r1")}},
       {"clear r1@101"}},
      {"TV shows a stay now sharing another room",
       true,
       {stay("r1", "102"), stay("r2", "102", "Bo Li")},
       {{"r1", tracked("102")}},
       TVView{{"101", showing("r2", "Bo Li")}, {"102", showing("r1")}},
       {"clear r2@101"}},
      {"refused for good: waits", true, {stay("r1", "101")}, {}, TVView{}, {"wait r1"}, {{"r1", {"101", now}}}},
      {"refused for good: offered again once mapped",
       true,
       {stay("r1", "101")},
       {},
       TVView{{"101", TVRoom{.mapped = true}}},
       {"checkin r1@101"},
       {{"r1", {"101", now}}}},
      {"refused for good: offered again after the back-off",
       true,
       {stay("r1", "101")},
       {},
       std::nullopt,
       {"checkin r1@101"},
       {{"r1", {"101", now - kRefusedBackoff}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SyncInput in;
    in.wholeHotel = c.wholeHotel;
    in.stays = c.stays;
    in.incomplete = c.incomplete;
    in.departedOnTV = c.departedOnTV;
    in.now = now;
    // A missing view is passed as a null pointer, which is how PlanSync tells "no view" from an
    // empty one.
    const SyncPlan plan = PlanSync(in, c.synced, c.tv ? &*c.tv : nullptr, c.refused);
    EXPECT_EQ(describe(plan), c.want);
  }
}

TEST(PlanSyncTest, ChangeCarriesOnlyWhatChanged) {
  SyncInput in;
  in.wholeHotel = true;
  // Differs from the tracked record in language alone; name and room are the defaults on both
  // sides.
  guestInfo now = stay("r1", "101");
  now.Language = "de-DE";
  in.stays = {now};
  // Without a TV view the old value has to come from the synced record, hence "from" is "en-US".
  const SyncPlan plan = PlanSync(in, {{"r1", tracked("101")}}, nullptr, {});
  ASSERT_EQ(plan.checkins.size(), 1u);
  // Changes is optional and is dereferenced on the next line, so the test must stop here if it is
  // not set.
  ASSERT_TRUE(plan.checkins[0].guest.Changes);
  // Compared as a whole, so an unchanged name or room that slipped into the changes would fail the
  // test.
  EXPECT_EQ(*plan.checkins[0].guest.Changes, (common::Json{{"language", {{"from", "en-US"}, {"to", "de-DE"}}}}));
}

// What the TV was told, not the record, is what a change starts from when
// the two differ; and the board learns which stay each room's TV shows.
TEST(PlanSyncTest, AChangeStartsFromTheTVAndEachRoomNamesTheStayItShows) {
  SyncInput in;
  in.wholeHotel = true;
  // Room 102 has two stays, neither of them tracked, and its TV shows the first, r3.
  in.stays = {stay("r1", "101"), stay("r3", "102", "Bo Li"), stay("r2", "102", "Cy Ng")};
  // For r1 the record and Mews agree on "en-US", and the TV's "de-DE" is the odd one out.
  // Comparing with the record alone would find nothing to forward.
  const TVView tv{{"101", told(showing("r1"), "de-DE")}, {"102", showing("r3", "Bo Li")}};
  const SyncPlan plan = PlanSync(in, {{"r1", tracked("101")}}, &tv, {});
  // The one check-in belongs to r1. Neither r3, which is on its TV already, nor r2, which shares
  // that room, is greeted.
  ASSERT_EQ(plan.checkins.size(), 1u);
  ASSERT_TRUE(plan.checkins[0].guest.Changes);
  EXPECT_EQ(*plan.checkins[0].guest.Changes, (common::Json{{"language", {{"from", "de-DE"}, {"to", "en-US"}}}}));
  // One stay is named for each room, so r2 does not appear although it is checked in to 102.
  EXPECT_EQ(plan.shown, (std::map<std::string, std::string>{{"101", "r1"}, {"102", "r3"}}));
}

}  // namespace
}  // namespace velmaro::mewsconn
