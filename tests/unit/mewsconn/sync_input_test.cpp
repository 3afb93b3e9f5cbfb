// The one step from what a run read of Mews to the sync decision's input,
// shared by the webhook run and reconciliation, as a table.
#include "mewsconn/sync_input.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmaro::mewsconn {
namespace {

using Strings = std::vector<std::string>;
using Set = std::set<std::string>;

// Checks how reservations, rooms and guests read from Mews become the input of the sync decision.
// Each reservation is first judged by its room or service, then guests are fetched through a
// callback for those in guest rooms, and what could not be completed is set apart from the whole
// stays. The first test runs a table of such cases for both kinds of run. The second keeps one set
// of roomless stays over several runs, because that set belongs to the caller and carries memory
// from one run to the next.
mews::Reservation stay(const std::string& id, const std::string& state, const std::string& room,
                       const std::string& customer = "c1", const std::string& service = "") {
  return mews::Reservation{.id = id,
                           .state = state,
                           .accountId = customer,
                           .assignedResourceId = room,
                           .serviceId = service,
                           .endUtc = "2025-03-16T10:00:00Z"};
}

TEST(BuildSyncInputTest, SortsWhatWasReadIntoStaysAndTheRest) {
  // The two tables differ on purpose: x9 is in the catalog but has no resource, x7 used below is
  // in neither, and p1 is in both but is a parking spot.
  const ResourcesByID resources{{"x1", {"x1", "101", "Clean", "Space"}},
                                {"x2", {"x2", "102", "Clean", "Space"}},
                                {"p1", {"p1", "P1", "Clean", "Object"}}};
  const RoomCatalog catalog{{"x1", {"Double", "Room", "acc"}},
                            {"x2", {"Double", "Room", "acc"}},
                            {"x9", {"Double", "Room", "acc"}},
                            {"p1", {"Parking", "ParkingSpot", "park"}}};
  struct Case {
    const char* name;
    std::vector<mews::Reservation> reservations;
    Strings stays;
    // Checked-in stays that lack their guest or their room, or whose room is of unknown kind. They
    // are set apart so that the decision leaves them as they are.
    Set incomplete;
    // Covers whole and incomplete checked-in stays alike. A checked-out stay is not in it, even
    // when it is among the stays.
    Set listed;
    // Narrower than the listed ones: the stay in x7 is listed but not here, as nothing shows that
    // x7 is a guest room.
    Strings occupying;
    // When given, the reservation's own service decides and the kind of room is not needed: with
    // "acc" wanted, a "park" stay in the unknown x7 is left out, where without service ids it
    // would be incomplete.
    Strings serviceIDs = {};
    bool customersFail = false;
  };
  const std::vector<Case> kCases = {
      {"a whole stay", {stay("a", "Started", "x1")}, {"a"}, {}, {"a"}, {"a"}},
      {"no room: left out", {stay("a", "Started", "")}, {}, {}, {}, {}},
      {"room of unknown kind: left as it is", {stay("a", "Started", "x7")}, {}, {"a"}, {"a"}, {}},
      {"not a guest room", {stay("a", "Started", "p1")}, {}, {}, {}, {}},
      {"service ids decide: another service", {stay("a", "Started", "x7", "c1", "park")}, {}, {}, {}, {}, {"acc"}},
      {"service ids decide: the room's service",
       {stay("a", "Started", "x1", "c1", "acc")},
       {"a"},
       {},
       {"a"},
       {"a"},
       {"acc"}},
      {"guest not in the answer", {stay("a", "Started", "x1", "c9")}, {}, {"a"}, {"a"}, {"a"}},
      {"room not in the answer", {stay("a", "Started", "x9")}, {}, {"a"}, {"a"}, {"a"}},
      {"checked out: its id and state are enough", {stay("a", "Processed", "", "c9")}, {"a"}, {}, {}, {}},
      {"no id", {stay("", "Started", "x1")}, {}, {}, {}, {}},
      {"customers unread: every checked-in stay waits",
       {stay("a", "Started", "x1"), stay("b", "Processed", "x2")},
       {"b"},
       {"a"},
       {"a"},
       {"a"},
       {},
       true},
      {"Mews's order kept",
       {stay("b", "Started", "x2"), stay("a", "Started", "x1")},
       {"b", "a"},
       {},
       {"a", "b"},
       {"b", "a"}},
  };
  // Both kinds of run must sort alike, so the same expectations hold for each; the flag itself is
  // just passed through.
  for (const bool wholeHotel : {true, false}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (wholeHotel ? " (reconciliation)" : " (webhook)"));
      std::set<std::string> roomless;
      Strings askedFor;
      GuestReader readGuests = [&](const std::vector<const mews::Reservation*>& stays) -> common::Result<Guests> {
        // Noted before the failure below, so the row with unread customers also checks who was
        // asked for.
        for (const auto* r : stays) askedFor.push_back(r->id);
        if (c.customersFail) return common::Fail("customers down");
        Guests g;
        // Only c1 is known, so a stay of c9 stands for a guest missing from an answer that
        // otherwise succeeded.
        g.customers = {{"c1", mews::Customer{.id = "c1", .firstName = "Anna"}}};
        return g;
      };
      const StayReading read = BuildSyncInput(c.reservations, resources, catalog, c.serviceIDs, common::TimeZone::UTC(),
                                              roomless, readGuests, wholeHotel, {});
      Strings stays;
      for (const auto& g : read.input.stays) stays.push_back(g.ReservationID);
      Strings occupying;
      // These are pointers to reservations, not copies, so the reservations must outlive the
      // reading; here they belong to the table.
      for (const auto* r : read.occupying) occupying.push_back(r->id);
      // Stays and occupying are compared as lists, so Mews's order counts; incomplete and listed
      // are sets.
      EXPECT_EQ(stays, c.stays);
      EXPECT_EQ(read.input.incomplete, c.incomplete);
      EXPECT_EQ(read.listed, c.listed);
      EXPECT_EQ(occupying, c.occupying);
      EXPECT_EQ(askedFor, c.occupying) << "guests are read for the stays in guest rooms only";
      EXPECT_EQ(read.guestsUnread, c.customersFail);
      EXPECT_EQ(read.input.wholeHotel, wholeHotel);
    }
  }
}

// A stay without a room is told of once while it lasts, on either path; the
// reconciliation, which sees every checked-in stay, forgets it once it has
// a room, so losing the room again is told again.
TEST(BuildSyncInputTest, AStayWithoutARoomIsToldOfOnce) {
  std::set<std::string> roomless;
  // Finds no guests, which does not matter here: the test looks at the roomless set and drops the
  // reading.
  GuestReader none = [](const std::vector<const mews::Reservation*>&) -> common::Result<Guests> { return Guests{}; };
  const RoomCatalog catalog{{"x1", {"Double", "Room", "acc"}}};
  const ResourcesByID resources{{"x1", {"x1", "101", "Clean", "Space"}}};
  auto run = [&](const mews::Reservation& r, bool wholeHotel) {
    BuildSyncInput({r}, resources, catalog, {}, common::TimeZone::UTC(), roomless, none, wholeHotel, {});
  };
  // A webhook's run is enough to add the stay. The full run after it finds the stay still without
  // a room and must keep the entry, or it would be told of again.
  run(stay("a", "Started", ""), false);
  EXPECT_EQ(roomless, Set{"a"});
  run(stay("a", "Started", ""), true);
  EXPECT_EQ(roomless, Set{"a"});
  run(stay("a", "Started", "x1"), false);
  EXPECT_EQ(roomless, Set{"a"}) << "a webhook's run sees too little to forget it";
  // A run over the whole hotel that sees the stay in a room is what removes the entry.
  run(stay("a", "Started", "x1"), true);
  EXPECT_TRUE(roomless.empty());
}

}  // namespace
}  // namespace velmaro::mewsconn
