#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mewsconn/guest.h"
#include "mewsconn/synced_state.h"

namespace velmaro::mewsconn {

using SteadyTime = std::chrono::steady_clock::time_point;

// A stay the check-in admin refused for good (its room has no mapping) is
// offered again only when the mapping shows the room, or after this long.
inline constexpr std::chrono::hours kRefusedBackoff{1};

// What the TV of one Mews room was last told, as the gateway recorded it
// (its room state), reached through the room mapping.
struct TVRoom {
  bool mapped = false;  // the check-in admin can relay this room's stays
  bool known = false;   // the gateway holds a record for the room
  bool occupied = false;
  std::string reservationID{};
  std::string guestName{};
  // What else the TV was told; empty when the gateway's record predates
  // them (unknown: never a difference).
  std::string language{};
  std::string checkinDate{};
  std::string checkoutDate{};
};
// Mews room name -> its TV. A room missing from the view has no mapping.
using TVView = std::map<std::string, TVRoom>;

// A stay the check-in admin refused for good, and when.
struct RefusedStay {
  std::string room;
  SteadyTime at;
};
using RefusedStays = std::map<std::string, RefusedStay>;

// What one run read, and what it compares it with.
struct SyncInput {
  // Reservations read from Mews, in Mews's order: with `wholeHotel` every
  // checked-in stay of the hotel, otherwise just the reservations a webhook
  // named (in any state). Checked-in stays are read whole (ReadGuest).
  std::vector<guestInfo> stays;
  // Reservations Mews returned that could not be read whole: left as they
  // are (neither forwarded, nor recorded, nor checked out) until a later run.
  std::set<std::string> incomplete;
  bool wholeHotel = false;
  // Reservation -> room shown on a TV that Mews lists as no longer checked
  // in, where the synced state does not track it (it was lost): cleared.
  std::map<std::string, std::string> departedOnTV;
  SteadyTime now{};
};

// One forward, and what to record once the check-in admin took it.
struct SyncStep {
  enum class Kind { CheckIn, Change, Repair, CheckOut };
  Kind kind = Kind::CheckIn;
  // Check-outs: ReservationID and RoomNumber (the room whose TV it ends).
  guestInfo guest;
  // Check-outs: the synced record goes once this is delivered (false for the
  // old room of a moved guest, whose record the change replaces).
  bool forgets = false;
};

struct SyncPlan {
  std::vector<SyncStep> checkouts;  // forwarded first
  std::vector<SyncStep> checkins;   // check-ins, changes and repairs
  // Recorded without a forward: their TV already shows them (the synced
  // state was lost, or a run was interrupted after the forward).
  std::vector<guestInfo> adopted;
  // Records dropped without a forward: a guest sharing a room that another
  // tracked guest's TV shows.
  std::vector<std::string> forgotten;
  // Refused for good before and not offered again yet.
  std::vector<std::string> waiting;
  // Checked-in reservations whose record and TV already match Mews.
  std::vector<std::string> unchanged;
  // Room -> the one checked-in stay its TV shows (or is told to show) of the
  // stays this run read: what the board names for a shared room.
  std::map<std::string, std::string> shown;

  bool Empty() const { return checkouts.empty() && checkins.empty() && adopted.empty() && forgotten.empty(); }
  // Check-outs of tracked stays (the mass check-out guard counts these).
  std::size_t TrackedCheckouts() const;
};

// The one decision of both paths: what Mews shows (`in`), the connector's
// record of what it forwarded (`synced`) and what the TVs were last told
// (`tv`, nullptr when it could not be read) give the forwards that make the
// TVs show what Mews shows, and nothing for a TV that already does.
//
// - A room shows one stay: the one already tracked there, else the one its
//   TV shows, else the lowest reservation id; other guests sharing the room
//   are not forwarded. A webhook's run decides nothing for a room whose TV
//   shows a stay it could not read.
// - New stay: check-in, unless its TV already shows it with every property
//   the TV keeps (adopted). Tracked stay whose properties changed: change (a
//   moved guest's old room is checked out first). Tracked and unchanged, but
//   the gateway's record of its TV shows another stay or none: check-in
//   again (repair); shows it with another name, language or check-out date:
//   change from what the TV shows.
// - Tracked stay no longer checked in (with `wholeHotel`: missing from the
//   listing; otherwise named and in another state): check-out naming it.
//   A TV showing a stay that Mews shows elsewhere or departed: check-out.
// - A stay refused for good is offered again when `tv` shows its room
//   mapped, or after kRefusedBackoff.
SyncPlan PlanSync(const SyncInput& in, const SyncedTable& synced, const TVView* tv, const RefusedStays& refused);

}  // namespace velmaro::mewsconn
