#include "mewsconn/webhook_run.h"

#include <chrono>
#include <cstdint>
#include <set>
#include <utility>

#include "common/log.h"
#include "mewsconn/guest.h"
#include "mewsconn/sync.h"
#include "mewsconn/sync_input.h"

namespace velmaro::mewsconn {

namespace {

constexpr std::string_view kCheckedIn = "Started";
constexpr std::string_view kCheckedOut = "Processed";

}  // namespace

void processWebhookReservations(Services& s, const std::vector<std::string>& reservationIDs) {
  // Mews is read with no lock held; the decision waits for the lock.
  const std::uint64_t ticket = ++s.runsBegun;
  common::Logf("[mewsconn] Processing {} reservation updates", reservationIDs.size());
  KnownEnterprise(s);

  auto answer = s.mews->ReadReservations(reservationIDs);
  if (!answer) {
    common::Logf("[mewsconn] Error fetching reservations: {}", answer.error().message);
    return;
  }
  std::vector<mews::Reservation> listed = std::move(*answer);
  ResourcesByID resources;
  bool resourcesFailed = false;
  auto knownRoom = [&](const std::string& id) {
    common::Locked lock(s.readMu);
    return s.rooms.contains(id);
  };
  // Checked-in stays need their room (and guest); departed ones their room's
  // name for the log.
  auto readRooms = [&] {
    std::set<std::string> ids;
    for (const mews::Reservation& r : listed) {
      const std::string& id = r.assignedResourceId;
      if ((r.state == kCheckedIn || r.state == kCheckedOut) && !id.empty() && !resources.contains(id)) ids.insert(id);
    }
    if (ids.empty() || resourcesFailed) return;
    if (auto got = s.mews->ReadRooms({ids.begin(), ids.end()}); got) {
      resources.merge(IndexByID(got->resources));
    } else {
      common::Logf("[mewsconn] Error fetching resources: {}", got.error().message);
      resourcesFailed = true;
    }
    // The rooms' categories: known from the last whole read, read again
    // when a room is new to it.
    for (const auto& id : ids) {
      if (!resources.contains(id) || knownRoom(id)) continue;
      if (auto all = s.mews->ReadRooms({}); all && !all->categoriesUnread) {
        common::Locked lock(s.readMu);
        s.rooms = CatalogOf(*all);
      }
      break;
    }
  };
  readRooms();

  // The guests the connector tracks in those rooms, and those their TVs
  // show, are read too, so a room handed from one guest to the next is
  // decided on both, whichever webhook came first or got lost, and a guest
  // sharing a room whose record was lost is not greeted over the one on its
  // TV.
  std::set<std::string> roomNames;
  for (const mews::Reservation& r : listed) {
    if (r.state != kCheckedIn) continue;
    if (auto room = resources.find(r.assignedResourceId); room != resources.end()) roomNames.insert(room->second.name);
  }
  const auto tv = ReadTVView(s.cfg, *s.forwards);
  std::set<std::string> neighbours;
  {
    const std::set<std::string> named(reservationIDs.begin(), reservationIDs.end());
    {
      common::Locked lock(*s.state);
      for (const auto& [id, props] : s.state->Entries()) {
        if (!named.contains(id) && roomNames.contains(props.RoomNumber)) neighbours.insert(id);
      }
    }
    if (tv) {
      for (const auto& room : roomNames) {
        auto t = tv->find(room);
        if (t == tv->end() || !t->second.occupied || t->second.reservationID.empty()) continue;
        if (!named.contains(t->second.reservationID)) neighbours.insert(t->second.reservationID);
      }
    }
  }
  if (!neighbours.empty()) {
    auto more = s.mews->ReadReservations({neighbours.begin(), neighbours.end()});
    if (!more) {
      common::Logf("[mewsconn] Error fetching reservations: {}", more.error().message);
    } else {
      for (auto& r : *more) listed.push_back(std::move(r));
      readRooms();
    }
  }
  // A stay its room's TV shows that could not be read keeps the room as it is.
  std::set<std::string> unread = neighbours;
  for (const mews::Reservation& r : listed) unread.erase(r.id);

  RoomCatalog catalog;
  std::set<std::string> roomless;
  {
    common::Locked lock(s.readMu);
    catalog = s.rooms;
    roomless = s.roomless;
  }
  StayReading read = BuildSyncInput(
      listed, resources, catalog, s.cfg.Mewsconn.MewsServiceIDs, HotelZone(s), roomless,
      [&](const std::vector<const mews::Reservation*>& stays) { return ReadGuestsOf(*s.mews, stays); }, false,
      std::chrono::steady_clock::now());
  {
    common::Locked lock(s.readMu);
    s.roomless.insert(roomless.begin(), roomless.end());
  }
  SyncInput& in = read.input;
  if (tv) {
    for (const auto& [room, t] : *tv) {
      if (t.occupied && unread.contains(t.reservationID)) in.incomplete.insert(t.reservationID);
    }
  }
  common::Locked run(s.syncMu);
  if (s.lastActed > ticket) {
    // A reconciliation that began reading later has acted on a newer
    // picture of every checked-in stay, these included.
    common::Logf("[mewsconn] {} reservation updates already covered by a later reconciliation; nothing forwarded",
                 reservationIDs.size());
    return;
  }
  s.lastActed = ticket;
  SyncPlan plan;
  {
    common::Locked lock(*s.state);
    plan = PlanSync(in, s.state->Entries(), tv ? &*tv : nullptr, s.refused);
  }
  for (const auto& id : plan.unchanged) {
    common::Logf("[mewsconn] Reservation {} unchanged; nothing forwarded", id);
  }
  CarryOut(Forwarder::Of(s), s.refused, plan, in.now);
}

}  // namespace velmaro::mewsconn
