#include "mewsconn/reconciliation.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "mewsconn/guest.h"
#include "mewsconn/room_status.h"
#include "mewsconn/sync_input.h"

#include <fmt/format.h>

namespace velmaro::mewsconn {

namespace {

// A run that would check out more than a fifth of the tracked stays (and
// more than kMassCheckoutFloor) acts only when the next run confirms it: one
// odd answer from Mews must not empty the hotel.
constexpr std::size_t kMassCheckoutFloor = 5;

// Of the tracked stays missing from the checked-in listing (`leaving`),
// keeps those the previous run held too and holds the rest, when they are
// a mass check-out; true when something is held.
bool holdMassCheckout(std::set<std::string>& leaving, std::size_t tracked, std::set<std::string>& held) {
  if (leaving.size() <= kMassCheckoutFloor || leaving.size() * 5 <= tracked) {
    held.clear();
    return false;
  }
  std::set<std::string> now = leaving;
  std::set<std::string> confirmed;
  for (const auto& id : leaving) {
    if (held.contains(id)) confirmed.insert(id);
  }
  if (!confirmed.empty()) {
    common::Logf("[mewsconn] Mass check-out confirmed by a second reading of Mews: {} of {} tracked stays",
                 confirmed.size(), tracked);
  }
  if (confirmed.size() == leaving.size()) {
    held.clear();
    return false;
  }
  common::Logf(
      "[mewsconn] Mews shows {} of {} tracked stays as no longer checked in; their check-outs wait for the next "
      "run to confirm",
      leaving.size() - confirmed.size(), tracked);
  leaving = std::move(confirmed);
  held = std::move(now);
  return true;
}

// The reservations asked about by id: tracked stays that left the
// checked-in listing (`leaving`, reservation -> its room) and stays TVs show
// that nobody tracks and Mews does not list (`onTV`, reservation -> the room
// whose TV shows it). A tracked stay is checked out only once Mews no longer
// shows it checked in in that room (ended, moved, canceled, or unknown to
// Mews), so an empty or partial listing clears no TV: until then it is left
// as it is (incomplete). A TV's stay is cleared when Mews knows it in another
// state; one Mews does not know (a check-in made by hand) is left alone.
void askByID(MewsClient& mews, const std::map<std::string, std::string>& leaving,
             const std::map<std::string, std::string>& onTV, const ResourcesByID& rooms, SyncInput& in) {
  std::set<std::string> ids;
  for (const auto& [id, room] : leaving) ids.insert(id);
  for (const auto& [id, room] : onTV) ids.insert(id);
  if (ids.empty()) return;
  auto answer = mews.ReadReservations({ids.begin(), ids.end()});
  if (!answer) {
    common::Logf("[mewsconn] Error fetching reservations shown on TVs: {}", answer.error().message);
    for (const auto& [id, room] : leaving) in.incomplete.insert(id);
    return;
  }
  for (const mews::Reservation& r : *answer) {
    const bool checkedIn = r.state == "Started";
    if (auto it = leaving.find(r.id); it != leaving.end() && checkedIn) {
      auto room = rooms.find(r.assignedResourceId);
      const std::string name = room == rooms.end() ? std::string() : room->second.name;
      if (r.assignedResourceId == it->second || (!name.empty() && name == it->second)) in.incomplete.insert(r.id);
    }
    if (auto it = onTV.find(r.id); it != onTV.end() && !checkedIn) in.departedOnTV.emplace(r.id, it->second);
  }
}

// One reconciliation: Mews and the TVs read with no lock held, then the
// decision and the forwards under `syncMu`, unless a run that began later
// acted meanwhile (`superseded`: nothing is forwarded, the picture being
// older than the one acted on).
common::Result<ReconcileOutcome> reconcileOnce(Services& s, bool& superseded) EXCLUDES(s.syncMu, s.readMu) {
  superseded = false;
  const std::uint64_t ticket = ++s.runsBegun;

  auto hotel = s.mews->ReadRooms({});
  if (!hotel) {
    common::Logf("[mewsconn] Error fetching resources: {}", hotel.error().message);
    return std::unexpected(hotel.error());
  }
  const ResourcesByID rooms = IndexByID(hotel->resources);
  RoomCatalog catalog;
  std::set<std::string> roomless;
  {
    common::Locked lock(s.readMu);
    if (!hotel->categoriesUnread) s.rooms = CatalogOf(*hotel);
    catalog = s.rooms;
    roomless = s.roomless;
  }
  const auto& serviceIDs = s.cfg.Mewsconn.MewsServiceIDs;

  auto reservations = s.mews->ReadCheckedIn();
  if (!reservations) {
    common::Logf("[mewsconn] Error fetching reservations: {}", reservations.error().message);
    return std::unexpected(reservations.error());
  }

  ReconcileOutcome out;
  const common::TimeZone zone = HotelZone(s);
  StayReading read = BuildSyncInput(
      *reservations, rooms, catalog, serviceIDs, zone, roomless,
      [&](const std::vector<const mews::Reservation*>& stays) { return ReadGuestsOf(*s.mews, stays); }, true,
      std::chrono::steady_clock::now());
  {
    common::Locked lock(s.readMu);
    s.roomless = std::move(roomless);
  }
  SyncInput& in = read.input;
  const std::set<std::string>& listed = read.listed;
  out.customersMissing = read.guestsUnread;
  // Room -> its checked-in reservation as the board shows it (a later one
  // for the same room wins, unless its TV shows another, below).
  std::map<std::string, const mews::Reservation*> occupancy;
  for (const mews::Reservation* r : read.occupying) occupancy[r->assignedResourceId] = r;
  out.incomplete = static_cast<int>(in.incomplete.size());
  if (out.customersMissing) {
    common::LogLine(
        "[mewsconn] Customers could not be read: check-ins and guest changes wait for the next reconciliation");
  } else if (!in.incomplete.empty()) {
    common::Logf("[mewsconn] {} checked-in stays could not be read whole (room or guest missing); left to the next run",
                 in.incomplete.size());
  }

  const auto tv = ReadTVView(s.cfg, *s.forwards);
  // Tracked stays missing from the listing, and stays TVs show that nobody
  // tracks (their record was lost) and the listing leaves out.
  std::map<std::string, std::string> tracked;  // reservation -> its room
  {
    common::Locked lock(*s.state);
    for (const auto& [id, props] : s.state->Entries()) tracked.emplace(id, props.RoomNumber);
  }
  std::set<std::string> leavingIDs;
  for (const auto& [id, room] : tracked) {
    if (!listed.contains(id) && !in.incomplete.contains(id) && !room.empty()) leavingIDs.insert(id);
  }
  {
    common::Locked lock(s.readMu);
    const std::set<std::string> before = leavingIDs;
    out.held = holdMassCheckout(leavingIDs, tracked.size(), s.heldCheckouts);
    for (const auto& id : before) {
      if (!leavingIDs.contains(id)) in.incomplete.insert(id);
    }
  }
  std::map<std::string, std::string> leaving;
  for (const auto& id : leavingIDs) leaving.emplace(id, tracked[id]);
  std::map<std::string, std::string> onTV;
  if (tv) {
    for (const auto& [room, t] : *tv) {
      if (t.occupied && !t.reservationID.empty() && !listed.contains(t.reservationID) &&
          !tracked.contains(t.reservationID)) {
        onTV.emplace(t.reservationID, room);
      }
    }
  }
  askByID(*s.mews, leaving, onTV, rooms, in);

  SyncPlan plan;
  std::size_t syncedCount = 0;
  {
    common::Locked run(s.syncMu);
    if (s.lastActed > ticket) {
      superseded = true;
    } else {
      s.lastActed = ticket;
      {
        common::Locked lock(*s.state);
        plan = PlanSync(in, s.state->Entries(), tv ? &*tv : nullptr, s.refused);
      }
      out.tally = CarryOut(Forwarder::Of(s), s.refused, plan, in.now);
    }
  }
  {
    common::Locked lock(*s.state);
    syncedCount = s.state->Len();
  }
  // A room shared by several guests names the one its TV shows.
  for (const mews::Reservation* r : read.occupying) {
    auto room = rooms.find(r->assignedResourceId);
    const std::string name =
        room == rooms.end() ? r->assignedResourceId : common::NonEmpty(room->second.name, r->assignedResourceId);
    if (auto shown = plan.shown.find(name); shown != plan.shown.end() && shown->second == r->id) {
      occupancy[r->assignedResourceId] = r;
    }
  }
  out.reply = BoardReply(hotel->resources, catalog, serviceIDs, occupancy, read.guests, zone, syncedCount);
  return out;
}

// A run that a later one overtook reads Mews again, a few times at most.
constexpr int kRunAttempts = 3;

common::Result<ReconcileOutcome> reconcile(Services& s) {
  for (int attempt = 1;; ++attempt) {
    bool superseded = false;
    auto outcome = reconcileOnce(s, superseded);
    if (!superseded || attempt == kRunAttempts) return outcome;
  }
}

}  // namespace

common::Result<ReconcileOutcome> Reconcile(Services& s) {
  const auto started = std::chrono::steady_clock::now();
  auto outcome = reconcile(s);
  if (s.metrics != nullptr) {
    s.metrics->reconciliations.With({outcome ? "ok" : "failed"}).Inc();
    s.metrics->reconcileSeconds.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (outcome) {
      s.metrics->lastReconciled.Set(
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    }
  }
  return outcome;
}

BackgroundReconciler::BackgroundReconciler(Services& services, std::chrono::seconds interval)
    : services_(services), interval_(interval), thread_([this] { run(); }) {}

BackgroundReconciler::~BackgroundReconciler() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void BackgroundReconciler::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
    lock.unlock();
    auto outcome = Reconcile(services_);
    if (!outcome) {
      common::Logf("[mewsconn] Background reconciliation failed: {}", outcome.error().message);
    } else if (!outcome->Quiet()) {
      common::Logf(
          "[mewsconn] Background reconciliation: {} check-ins, {} changes, {} check-outs forwarded, {} forwards "
          "failed{}{}",
          outcome->tally.checkins, outcome->tally.changes, outcome->tally.checkouts, outcome->tally.failed,
          outcome->tally.repairs + outcome->tally.adopted > 0
              ? fmt::format(", {} TVs repaired, {} stays found on their TVs", outcome->tally.repairs,
                            outcome->tally.adopted)
              : "",
          outcome->incomplete > 0 ? fmt::format(", {} stays not read whole", outcome->incomplete) : "");
    }
    lock.lock();
  }
}

}  // namespace velmaro::mewsconn
