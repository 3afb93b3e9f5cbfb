#include "mewsconn/sync_core.h"

#include <algorithm>
#include <utility>

namespace velmaro::mewsconn {

namespace {

// A stay in another state counts as not checked in.
constexpr std::string_view kCheckedIn = "Started";

const TVRoom* tvOf(const TVView* tv, const std::string& room) {
  if (tv == nullptr) return nullptr;
  auto it = tv->find(room);
  return it == tv->end() ? nullptr : &it->second;
}

// `occupied` is needed as well as the id: a reservation id left on an unoccupied room does not
// count as shown.
bool shows(const TVRoom* t, const std::string& reservationID) {
  return t != nullptr && t->occupied && t->reservationID == reservationID;
}

// The stay's date (YYYY-MM-DD...) when the text starts with one.
std::string_view dateOf(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return {};
  return text.substr(0, 10);
}

// What the TV keeps of a stay, as the synced state keeps it: `base` with
// the TV's name, and its language and check-out date where it told them.
TrackedProps onTV(const TVRoom& t, TrackedProps base) {
  base.GuestName = t.guestName;
  if (!t.language.empty()) base.Language = t.language;
  if (auto date = dateOf(t.checkoutDate); !date.empty() && !dateOf(base.CheckoutDate).empty()) {
    base.CheckoutDate = std::string(date);
  }
  return base;
}

// The TV shows this stay with everything it keeps as Mews has it.
bool showsAsIs(const TVRoom* t, const guestInfo& g) {
  return shows(t, g.ReservationID) && propsEqual(onTV(*t, g.Props()), g.Props());
}

guestInfo checkoutOf(const std::string& reservationID, const std::string& room) {
  guestInfo g;
  g.ReservationID = reservationID;
  g.RoomNumber = room;
  return g;
}

class Planner {
 public:
  Planner(const SyncInput& in, const SyncedTable& synced, const TVView* tv, const RefusedStays& refused)
      : in_(in), synced_(synced), tv_(tv), refused_(refused) {}

  SyncPlan Run() {
    chooseOneStayPerRoom();
    checkOutWhatLeft();
    checkInWhatIsHere();
    if (in_.wholeHotel) clearStaleTVs();
    return std::move(plan_);
  }

 private:
  // Room -> the one checked-in stay its TV should show; every other
  // checked-in stay in a room shares it.
  void chooseOneStayPerRoom() {
    std::map<std::string, std::vector<const guestInfo*>> byRoom;
    for (const guestInfo& g : in_.stays) {
      named_.insert(g.ReservationID);
      if (g.State == kCheckedIn && !g.RoomNumber.empty()) byRoom[g.RoomNumber].push_back(&g);
    }
    // A webhook sees only what it names: a tracked stay it does not name is
    // taken to be where it was.
    std::map<std::string, std::string> trackedElsewhere;  // room -> tracked reservation not named
    if (!in_.wholeHotel) {
      for (const auto& [id, props] : synced_) {
        if (!named_.contains(id) && !props.RoomNumber.empty()) {
          trackedElsewhere.try_emplace(props.RoomNumber, id);
        }
      }
    }
    for (auto& [room, stays] : byRoom) {
      const guestInfo* chosen = nullptr;
      // The TV shows a stay this run could not read: nothing is known to
      // replace it.
      const TVRoom* onRoomTV = tvOf(tv_, room);
      const bool tvUnread =
          onRoomTV != nullptr && onRoomTV->occupied && in_.incomplete.contains(onRoomTV->reservationID);
      if (!trackedElsewhere.contains(room) && !(tvUnread && !in_.wholeHotel)) {
        for (const guestInfo* g : stays) {
          auto s = synced_.find(g->ReservationID);
          if (s != synced_.end() && s->second.RoomNumber == room) {
            chosen = g;
            break;
          }
        }
        const TVRoom* t = tvOf(tv_, room);
        for (const guestInfo* g : stays) {
          if (chosen == nullptr && shows(t, g->ReservationID)) chosen = g;
        }
        if (chosen == nullptr) {
          chosen = *std::min_element(stays.begin(), stays.end(), [](const guestInfo* a, const guestInfo* b) {
            return a->ReservationID < b->ReservationID;
          });
        }
        current_[chosen->ReservationID] = chosen;
        plan_.shown[room] = chosen->ReservationID;
      }
      for (const guestInfo* g : stays) {
        if (g != chosen) sharers_.insert(g->ReservationID);
      }
    }
  }

  // Plans a check-out once per reservation and room; the first call decides `forgets`. A stay
  // without a room has no TV to clear, so at most its record goes.
  void checkout(const std::string& id, const std::string& room, bool forgets) {
    if (room.empty()) {
      if (forgets) plan_.forgotten.push_back(id);
      return;
    }
    if (!checkedOut_.insert({id, room}).second) return;
    plan_.checkouts.push_back({SyncStep::Kind::CheckOut, checkoutOf(id, room), forgets});
  }

  void checkOutWhatLeft() {
    for (const auto& [id, stored] : synced_) {
      if (auto here = current_.find(id); here != current_.end()) {
        // Moved: the old room's TV is cleared; the change records the new one.
        if (here->second->RoomNumber != stored.RoomNumber) checkout(id, stored.RoomNumber, false);
        continue;
      }
      // Neither case proves a departure: the stay could not be read whole, or the webhook did not
      // speak of it.
      if (in_.incomplete.contains(id)) continue;
      if (!in_.wholeHotel && !named_.contains(id)) continue;
      // The room must still be the recorded one. If A is recorded in 101 and now shares 102 with
      // the chosen B, the check-out below clears 101 and drops A's record.
      if (sharers_.contains(id) && stayRoom(id) == stored.RoomNumber) {
        // Sharing the room whose TV greets another tracked guest: nothing
        // to clear, only the record goes.
        plan_.forgotten.push_back(id);
        continue;
      }
      checkout(id, stored.RoomNumber, true);
    }
  }

  const std::string& stayRoom(const std::string& id) const {
    static const std::string kNone;
    for (const guestInfo& g : in_.stays) {
      if (g.ReservationID == id) return g.RoomNumber;
    }
    return kNone;
  }

  // True while a refused stay should not be offered again: same room, not known to be mapped, and
  // less than an hour gone. Refused at 10:00, it waits at 10:59 and is offered at 11:00.
  bool waitsAfterRefusal(const guestInfo& g) const {
    auto r = refused_.find(g.ReservationID);
    if (r == refused_.end() || r->second.room != g.RoomNumber) return false;
    const TVRoom* t = tvOf(tv_, g.RoomNumber);
    if (t != nullptr && t->mapped) return false;
    return in_.now - r->second.at < kRefusedBackoff;
  }

  void checkInWhatIsHere() {
    for (const guestInfo& g : in_.stays) {
      auto here = current_.find(g.ReservationID);
      if (here == current_.end() || here->second != &g) continue;
      if (waitsAfterRefusal(g)) {
        plan_.waiting.push_back(g.ReservationID);
        continue;
      }
      const TVRoom* t = tvOf(tv_, g.RoomNumber);
      auto stored = synced_.find(g.ReservationID);
      if (stored == synced_.end()) {
        if (showsAsIs(t, g)) {
          plan_.adopted.push_back(g);
        } else {
          plan_.checkins.push_back({SyncStep::Kind::CheckIn, g, false});
        }
      } else if (!propsEqual(stored->second, g.Props())) {
        guestInfo changed = g;
        changed.Changes = buildChanges(stored->second, g.Props());
        plan_.checkins.push_back({SyncStep::Kind::Change, std::move(changed), false});
      } else if (t != nullptr && t->mapped && t->known && !shows(t, g.ReservationID)) {
        plan_.checkins.push_back({SyncStep::Kind::Repair, g, false});
      } else if (t != nullptr && t->mapped && t->known && !showsAsIs(t, g)) {
        // Forwarded, but the TV was told something else (the run stopped
        // between the forward and the record): the difference, from the TV.
        guestInfo changed = g;
        changed.Changes = buildChanges(onTV(*t, g.Props()), g.Props());
        plan_.checkins.push_back({SyncStep::Kind::Change, std::move(changed), false});
      } else {
        plan_.unchanged.push_back(g.ReservationID);
      }
    }
  }

  // TVs still showing a stay that Mews shows elsewhere, or as departed.
  void clearStaleTVs() {
    for (const auto& [room, t] : *tv_or_empty()) {
      if (!t.occupied || t.reservationID.empty() || !t.mapped) continue;
      const std::string& id = t.reservationID;
      if (auto here = current_.find(id); here != current_.end()) {
        if (here->second->RoomNumber != room) checkout(id, room, false);
        continue;
      }
      if (in_.incomplete.contains(id)) continue;
      if (sharers_.contains(id)) {
        // Sharing another room now: this TV shows where the stay was.
        if (stayRoom(id) != room) checkout(id, room, false);
        continue;
      }
      if (auto stored = synced_.find(id); stored != synced_.end()) {
        // Tracked: checked out above when its own room is this one.
        if (stored->second.RoomNumber != room) checkout(id, room, false);
        continue;
      }
      if (auto gone = in_.departedOnTV.find(id); gone != in_.departedOnTV.end() && gone->second == room) {
        checkout(id, room, false);
      }
    }
  }

  const TVView* tv_or_empty() const {
    static const TVView kEmpty;
    return tv_ == nullptr ? &kEmpty : tv_;
  }

  const SyncInput& in_;
  const SyncedTable& synced_;
  const TVView* tv_;
  const RefusedStays& refused_;
  std::set<std::string> named_;
  std::map<std::string, const guestInfo*> current_;  // reservation -> the stay its room shows
  std::set<std::string> sharers_;
  // Pairs, not ids, since one guest may need several rooms cleared: recorded in 101, still shown
  // in 102 and now living in 103 gives two check-outs.
  std::set<std::pair<std::string, std::string>> checkedOut_;
  SyncPlan plan_;
};

}  // namespace

// Three departures and one move give 3, because the move's check-out keeps its record.
std::size_t SyncPlan::TrackedCheckouts() const {
  return static_cast<std::size_t>(
      std::count_if(checkouts.begin(), checkouts.end(), [](const SyncStep& s) { return s.forgets; }));
}

SyncPlan PlanSync(const SyncInput& in, const SyncedTable& synced, const TVView* tv, const RefusedStays& refused) {
  return Planner(in, synced, tv, refused).Run();
}

}  // namespace velmaro::mewsconn
