/*
 * Reads what the TVs were last told and carries out the plan made from it. ReadTVView joins the
 * check-in admin's room mapping with the gateway's room state into one view per Mews room, or
 * gives nothing at all. CarryOut then works through a plan step by step: it forwards, counts the
 * outcome and changes the synced state only after delivery, so an undelivered step leaves its
 * record as it was for a later run to compare with. The state's lock is taken for each record and
 * never held during a forward.
 */
#include "mewsconn/sync.h"

#include <mutex>
#include <utility>
#include <vector>

#include "common/log.h"
#include "contracts/room_mapping.h"
#include "contracts/room_state.h"
#include "mewsconn/checkin_admin_client.h"

namespace velmaro::mewsconn {

namespace {

using common::GetString;
using common::Json;

// An outcome that is neither delivered nor refused is counted as failed.
void countForward(ConnectorMetrics* metrics, const char* kind, ForwardOutcome outcome) {
  if (metrics == nullptr) return;
  const char* said = outcome == ForwardOutcome::Delivered ? "delivered"
                     : outcome == ForwardOutcome::Refused ? "refused"
                                                          : "failed";
  metrics->forwards.With({kind, said}).Inc();
}

// A run that forwards many stays saves on the way, so a stop in the middle
// leaves little to find again.
constexpr int kSaveEvery = 50;

// No answer, a status other than 200 and a body that is not JSON all end as nullopt with a log
// line naming `what`.
std::optional<Json> fetchJSON(common::HttpResult reply, std::string_view what) {
  if (!reply) {
    common::Logf("[mewsconn] Could not read {}: {}", what, reply.error().message);
    return std::nullopt;
  }
  if (reply->status != 200) {
    common::Logf("[mewsconn] Could not read {}: status {}", what, reply->status);
    return std::nullopt;
  }
  auto parsed = common::ParseJSON(reply->body);
  if (!parsed) {
    common::Logf("[mewsconn] Could not read {}: not JSON", what);
    return std::nullopt;
  }
  return parsed;
}

}  // namespace

std::optional<TVView> ReadTVView(const config::Config& cfg, common::HttpClient& client) {
  // Without a gateway address there is no room state to compare with, so neither service is asked
  // and nothing is logged.
  if (cfg.MewsconnGatewayRoomStatusURL.empty()) return std::nullopt;
  auto mappings = fetchJSON(
      client.Get(cfg.MewsconnCheckinAdminURL + "/api/mappings", {{"X-API-Key", cfg.MewsconnCheckinAdminAPIKey}}),
      "the room mapping");
  if (!mappings) return std::nullopt;
  const auto table = contracts::ReadRoomMappingTable(*mappings);
  if (!table) {
    common::LogLine("[mewsconn] Could not read the room mapping: no \"mappings\" object");
    return std::nullopt;
  }

  TVView view;
  // The gateway answers by CMND room while the view is keyed by Mews room, so the mapping is
  // turned round. If 101 and 102 both map to A, A is asked for once and its answer is copied to
  // both.
  std::map<std::string, std::vector<std::string>> mewsRoomsOf;  // CMND room -> Mews rooms
  for (const auto& [mewsRoom, entry] : table->Mappings) {
    if (entry.CMNDRoom.empty()) continue;
    // `known` stays false until the gateway answers for the room, and PlanSync orders no repair
    // for a TV that is not known.
    view[mewsRoom].mapped = true;
    mewsRoomsOf[entry.CMNDRoom].push_back(mewsRoom);
  }
  // Unmapped rooms are not in the view: their TVs are unknown (with
  // `fail_on_missing_mapping` off the check-in admin relays them under their
  // own name, so their stays are not refused either).
  if (mewsRoomsOf.empty()) return view;

  contracts::GatewayRoomStateRequest request;
  for (const auto& [cmndRoom, unused] : mewsRoomsOf) request.Rooms.push_back(cmndRoom);
  auto reply =
      fetchJSON(client.Post(cfg.MewsconnGatewayRoomStatusURL, "application/json", common::WriteJSON(Json(request))),
                "the gateway's room state");
  // The mapping already read is given up too: a view without room states would look like one whose
  // TVs have no record.
  if (!reply) return std::nullopt;
  auto states = contracts::ReadGatewayRoomStates(*reply);
  if (!states) return std::nullopt;
  for (const auto& state : *states) {
    auto mews = mewsRoomsOf.find(state.RoomID);
    // An answer for a room that was not asked about has no Mews room to go to.
    if (mews == mewsRoomsOf.end()) continue;
    for (const auto& mewsRoom : mews->second) {
      TVRoom& t = view[mewsRoom];
      t.known = state.Known();
      t.occupied = state.Occupied;
      t.reservationID = state.ReservationID;
      t.guestName = state.GuestName;
      t.language = state.Language;
      t.checkinDate = state.CheckinDate;
      t.checkoutDate = state.CheckoutDate;
    }
  }
  return view;
}

RunTally CarryOut(const Forwarder& to, RefusedStays& refused, const SyncPlan& plan, SteadyTime now) {
  RunTally tally;
  tally.waiting = static_cast<int>(plan.waiting.size());
  int unsaved = 0;
  SyncedState& state = to.state;
  // Counts records changed since the last save. With 120 changes the state is saved after 50 and
  // after 100, and the last 20 are saved at the end of the run.
  auto saveNowAndThen = [&]() REQUIRES(state) {
    if (++unsaved >= kSaveEvery) {
      state.Save();
      unsaved = 0;
    }
  };
  auto put = [&](const std::string& id, const TrackedProps& props) {
    common::Locked lock(state);
    state.Put(id, props);
    saveNowAndThen();
  };
  auto forget = [&](const std::string& id) {
    common::Locked lock(state);
    state.Delete(id);
    saveNowAndThen();
  };

  // Adopted stays are recorded as Mews has them, so the next run finds them tracked and does not
  // take them for new check-ins.
  for (const auto& g : plan.adopted) {
    common::Logf("[mewsconn] Reservation {} in room {} is already on its TV; recorded without a forward",
                 g.ReservationID, g.RoomNumber);
    put(g.ReservationID, g.Props());
    ++tally.adopted;
  }
  for (const auto& id : plan.forgotten) {
    forget(id);
  }

  // Check-outs go first because a room can change hands within one plan: sent after the new
  // guest's check-in, the old guest's check-out would reach a TV already greeting someone else.
  for (const auto& step : plan.checkouts) {
    const guestInfo& g = step.guest;
    common::Logf("[mewsconn] Detected checkout for reservation {}, room {}", g.ReservationID, g.RoomNumber);
    const ForwardOutcome delivered = triggerGuestCheckout(to.cfg, to.client, g);
    countForward(to.metrics, "checkout", delivered);
    // The record stays, so a later run can still see the stay as tracked. A refused check-out is
    // not put in `refused`, which holds back check-ins only.
    if (delivered != ForwardOutcome::Delivered) {
      ++tally.failed;
      continue;
    }
    ++tally.checkouts;
    // A moved guest's record is kept here, still naming the old room, until the change below is
    // delivered and replaces it.
    if (step.forgets) forget(g.ReservationID);
  }

  for (const auto& step : plan.checkins) {
    const guestInfo& g = step.guest;
    switch (step.kind) {
      case SyncStep::Kind::Change:
        common::Logf("[mewsconn] Detected property change for {} in room {}: {}", g.GuestName, g.RoomNumber,
                     common::RenderValue(g.Changes.value_or(Json::object())));
        break;
      case SyncStep::Kind::Repair:
        common::Logf("[mewsconn] TV of room {} does not show {} (reservation {}); greeting again", g.RoomNumber,
                     g.GuestName, g.ReservationID);
        break;
      default:
        common::Logf("[mewsconn] Detected new check-in for {} in room {}", g.GuestName, g.RoomNumber);
    }
    const ForwardOutcome outcome = triggerGuestServices(to.cfg, to.client, g);
    countForward(to.metrics,
                 step.kind == SyncStep::Kind::Change   ? "change"
                 : step.kind == SyncStep::Kind::Repair ? "repair"
                                                       : "checkin",
                 outcome);
    // The room is kept with the time because PlanSync holds the stay back only while it is in that
    // same room: refused in 101 and moved to 102, it is offered again at once. A refusal also
    // counts as failed in the tally.
    if (outcome == ForwardOutcome::Refused) {
      refused[g.ReservationID] = RefusedStay{g.RoomNumber, now};
    }
    if (outcome != ForwardOutcome::Delivered) {
      ++tally.failed;
      continue;
    }
    // A delivery ends an earlier refusal, so its time cannot hold back a later step for this stay.
    refused.erase(g.ReservationID);
    put(g.ReservationID, g.Props());
    switch (step.kind) {
      case SyncStep::Kind::Change:
        ++tally.changes;
        break;
      case SyncStep::Kind::Repair:
        ++tally.repairs;
        break;
      default:
        ++tally.checkins;
    }
  }
  // Writes what the last periodic save left over; a run that changed no record, or ended exactly
  // on a save, writes nothing here.
  if (unsaved > 0) {
    common::Locked lock(state);
    state.Save();
  }
  return tally;
}

}  // namespace velmaro::mewsconn
