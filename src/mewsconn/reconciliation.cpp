#include "mewsconn/reconciliation.h"

#include <chrono>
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

// Keeps the plan's check-outs of tracked stays that the previous run held
// too, holds the rest; true when something is held.
bool holdMassCheckout(SyncPlan& plan, std::size_t tracked, std::set<std::string>& held) {
  const std::size_t leaving = plan.TrackedCheckouts();
  if (leaving <= kMassCheckoutFloor || leaving * 5 <= tracked) {
    held.clear();
    return false;
  }
  std::set<std::string> now;
  std::vector<SyncStep> kept;
  std::size_t confirmed = 0;
  for (auto& step : plan.checkouts) {
    if (step.forgets) {
      now.insert(step.guest.ReservationID);
      if (!held.contains(step.guest.ReservationID)) continue;
      ++confirmed;
    }
    kept.push_back(std::move(step));
  }
  plan.checkouts = std::move(kept);
  if (confirmed > 0) {
    common::Logf("[mewsconn] Mass check-out confirmed by a second reading of Mews: {} of {} tracked stays", confirmed,
                 tracked);
  }
  if (confirmed == leaving) {
    held.clear();
    return false;
  }
  common::Logf(
      "[mewsconn] Mews shows {} of {} tracked stays as no longer checked in; their check-outs wait for the next "
      "run to confirm",
      leaving - confirmed, tracked);
  held = std::move(now);
  return true;
}

// Reservations that TVs show, that Mews does not list as checked in and that
// the connector does not track (its record was lost): those Mews knows in
// another state are gone, and their TVs are cleared. Ids Mews does not know
// (a check-in made by hand) are left alone.
std::map<std::string, std::string> departedOnTVs(Services& s, const TVView& tv, const std::set<std::string>& listed) {
  std::map<std::string, std::string> roomOf;
  {
    common::Locked lock(*s.state);
    for (const auto& [room, t] : tv) {
      if (t.occupied && !t.reservationID.empty() && !listed.contains(t.reservationID) &&
          s.state->Find(t.reservationID) == nullptr) {
        roomOf.emplace(t.reservationID, room);
      }
    }
  }
  std::map<std::string, std::string> gone;
  if (roomOf.empty()) return gone;
  std::vector<std::string> ids;
  for (const auto& [id, room] : roomOf) ids.push_back(id);
  auto answer = s.mews->ReadReservations(ids);
  if (!answer) {
    common::Logf("[mewsconn] Error fetching reservations shown on TVs: {}", answer.error().message);
    return gone;
  }
  for (const mews::Reservation& r : *answer) {
    if (r.state == "Started" || !roomOf.contains(r.id)) continue;
    gone.emplace(r.id, roomOf[r.id]);
  }
  return gone;
}

// Check-outs of tracked stays that left the checked-in listing wait until
// Mews, asked about each reservation by id, no longer shows it checked in
// in that room: an empty or partial listing clears no TV. Ended, moved,
// canceled or unknown to Mews: the check-out goes ahead; still there, or
// not readable now: it stays, for a later run.
void keepStaysMewsStillShows(Services& s, SyncPlan& plan, const std::set<std::string>& listed,
                             const ResourcesByID& rooms) {
  std::map<std::string, std::string> roomOf;  // reservation -> the room its check-out clears
  for (const auto& step : plan.checkouts) {
    if (step.forgets && !listed.contains(step.guest.ReservationID)) {
      roomOf.emplace(step.guest.ReservationID, step.guest.RoomNumber);
    }
  }
  if (roomOf.empty()) return;
  std::vector<std::string> ids;
  for (const auto& [id, room] : roomOf) ids.push_back(id);
  std::set<std::string> stillThere;
  auto answer = s.mews->ReadReservations(ids);
  if (!answer) {
    common::Logf("[mewsconn] Error fetching reservations that left the checked-in listing: {}", answer.error().message);
    for (const auto& id : ids) stillThere.insert(id);
  } else {
    for (const mews::Reservation& r : *answer) {
      auto it = roomOf.find(r.id);
      if (it == roomOf.end() || r.state != "Started") continue;
      auto room = rooms.find(r.assignedResourceId);
      const std::string name = room == rooms.end() ? std::string() : room->second.name;
      if (r.assignedResourceId == it->second || (!name.empty() && name == it->second)) stillThere.insert(r.id);
    }
  }
  if (stillThere.empty()) return;
  std::erase_if(plan.checkouts,
                [&](const SyncStep& step) { return step.forgets && stillThere.contains(step.guest.ReservationID); });
}

common::Result<ReconcileOutcome> reconcile(Services& s) {
  // One run at a time, reads included: a run must not decide on a picture
  // older than the one the run before it acted on.
  common::Locked run(s.syncMu);

  auto hotel = s.mews->ReadRooms({});
  if (!hotel) {
    common::Logf("[mewsconn] Error fetching resources: {}", hotel.error().message);
    return std::unexpected(hotel.error());
  }
  const ResourcesByID rooms = IndexByID(hotel->resources);
  if (!hotel->categoriesUnread) s.rooms = CatalogOf(*hotel);
  const auto& serviceIDs = s.cfg.Mewsconn.MewsServiceIDs;

  auto reservations = s.mews->ReadCheckedIn();
  if (!reservations) {
    common::Logf("[mewsconn] Error fetching reservations: {}", reservations.error().message);
    return std::unexpected(reservations.error());
  }

  ReconcileOutcome out;
  const common::TimeZone zone = HotelZone(s);
  StayReading read = BuildSyncInput(
      *reservations, rooms, s.rooms, serviceIDs, zone, s.roomless,
      [&](const std::vector<const mews::Reservation*>& stays) { return ReadGuestsOf(*s.mews, stays); }, true,
      std::chrono::steady_clock::now());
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

  const auto tv = ReadTVView(s);
  if (tv) in.departedOnTV = departedOnTVs(s, *tv, listed);
  SyncPlan plan;
  std::size_t tracked = 0;
  {
    common::Locked lock(*s.state);
    plan = PlanSync(in, s.state->Entries(), tv ? &*tv : nullptr, s.refused);
    tracked = s.state->Len();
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
  out.held = holdMassCheckout(plan, tracked, s.heldCheckouts);
  keepStaysMewsStillShows(s, plan, listed, rooms);
  out.tally = CarryOut(s, plan, in.now);
  std::size_t syncedCount = 0;
  {
    common::Locked lock(*s.state);
    syncedCount = s.state->Len();
  }

  out.reply = BoardReply(hotel->resources, s.rooms, serviceIDs, occupancy, read.guests, zone, syncedCount);
  {
    common::Locked lock(s.boardMu);
    s.lastBoard = out.reply;
  }
  return out;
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
  Stop();
  thread_.join();
}

void BackgroundReconciler::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  done_.notify_all();
}

bool BackgroundReconciler::Stopped() {
  std::lock_guard lock(mu_);
  return stopping_;
}

std::uint64_t BackgroundReconciler::Ask() {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return 0;
    ticket = ++asked_;
  }
  wake_.notify_all();
  return ticket;
}

std::optional<BackgroundReconciler::Outcome> BackgroundReconciler::Wait(
    std::uint64_t ticket, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (ticket == 0) return std::nullopt;
  done_.wait_until(lock, deadline, [&] { return finished_ >= ticket || stopping_; });
  if (finished_ < ticket) return std::nullopt;
  return last_;
}

void BackgroundReconciler::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    auto asked = [this] { return stopping_ || asked_ > finished_; };
    bool timed = false;
    if (interval_.count() > 0) {
      timed = !wake_.wait_for(lock, interval_, asked);
    } else {
      wake_.wait(lock, asked);
    }
    if (stopping_) return;
    const std::uint64_t covers = asked_;
    lock.unlock();
    auto outcome = Reconcile(services_);
    if (timed && !outcome) {
      common::Logf("[mewsconn] Background reconciliation failed: {}", outcome.error().message);
    } else if (timed && !outcome->Quiet()) {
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
    finished_ = covers;
    last_ = std::move(outcome);
    done_.notify_all();
  }
}

}  // namespace velmaro::mewsconn
