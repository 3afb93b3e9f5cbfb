#include "checkinadmin/webhooks.h"

#include <string>
#include <tuple>

#include "checkinadmin/gateway_client.h"
#include "contracts/stay.h"

#include <fmt/format.h>

namespace velmaro::checkinadmin {

namespace {

using common::Json;

// "guest_name: Ann -> Bob, sex: <nil> -> F"; keys whose value is not an
// object are skipped; empty when no part could be made.
std::string changeSummary(const Json& changes) {
  std::string summary;
  for (const auto& [key, change] : changes.items()) {
    if (!change.is_object()) continue;
    if (!summary.empty()) summary += ", ";
    summary += fmt::format("{}: {} -> {}", key, common::RenderValue(common::GetAny(change, "from")),
                           common::RenderValue(common::GetAny(change, "to")));
  }
  return summary;
}

std::string missingMappingText(const std::string& mewsRoom) {
  return fmt::format("No mapping found for Mews room {}", mewsRoom);
}

// The event's note on a check-out the gateway left alone, so staff see why
// the TV was not cleared.
std::string leftAloneText(const std::string& reservationID, const std::string& cmndRoom) {
  return fmt::format("Check-out of reservation {} left room {} alone: it holds another reservation", reservationID,
                     cmndRoom);
}

common::Response refusedMissingMapping(const std::string& error, const std::string& eventID) {
  return writeJSON(404, Json{{"error", error}, {"event_id", eventID}});
}

// A check-out left alone by the gateway is a success that says so.
common::Response relayedReply(bool success, const std::string& mewsRoom, const std::string& cmndRoom,
                              const contracts::GatewayReply& result, const std::string& eventID,
                              bool leftAlone = false) {
  if (success) {
    Json body{{"status", "success"}, {"mews_room", mewsRoom}, {"cmnd_room", cmndRoom}, {"event_id", eventID}};
    if (leftAlone) body[contracts::gateway_reply_keys::kLeftAlone] = true;
    return writeJSON(200, body);
  }
  return writeJSON(502, Json{{"status", "failed"},
                             {"mews_room", mewsRoom},
                             {"cmnd_room", cmndRoom},
                             {"error", result.Error},
                             {"event_id", eventID}});
}

}  // namespace

common::Response handleWebhookCheckin(const Json& payload, Services& services) {
  const auto stay = payload.get<contracts::Stay>();
  const std::string sex = stay.Sex.value_or("");
  const Json changes = stay.Changes.value_or(Json());  // null unless the stay reports a change
  const std::string eventType = stay.Changes ? "modified" : "checkin";
  const RelayedStay relayedStay{.CheckinDate = stay.CheckinDate,
                                .CheckoutDate = stay.CheckoutDate,
                                .Language = stay.Language,
                                .Sex = sex,
                                .Changes = changes};

  if (stay.MewsRoom.empty()) return errorReply(400, "mews_room is required");

  const Event event{
      .Type = eventType, .MewsRoom = stay.MewsRoom, .GuestName = stay.GuestName, .ReservationID = stay.ReservationID};
  std::string cmndRoom = services.mappings->GetMapping(stay.MewsRoom);
  if (cmndRoom.empty()) {
    if (services.cfg.CheckinAdmin.FailOnMissingMapping) {
      const std::string error = missingMappingText(stay.MewsRoom);
      Event refused = event;
      refused.Status = "failed";
      refused.Error = error;
      refused.ExtraData = relayedStay;
      // A failed write of the log is the store's to report; the sender is not told.
      const auto logged = services.activity->LogEvent(std::move(refused));
      return refusedMissingMapping(error, logged.value);
    }
    if (services.cfg.CheckinAdmin.AutoCreateMapping) {
      std::ignore = services.mappings->SetMapping(stay.MewsRoom, stay.MewsRoom, "Auto-created");
    }
    cmndRoom = stay.MewsRoom;
  }

  // Clears whatever CMND still holds for the room, so a stale stay never
  // blocks the new one: no reservation id, as the new stay replaces whoever is
  // there. The outcome of this check-out does not matter.
  std::ignore = services.client->SendCheckout(cmndRoom);
  const contracts::GatewayReply result =
      services.client->SendCheckin(contracts::GatewayCheckIn{.Room = cmndRoom,
                                                             .Guest = stay.GuestName,
                                                             .CheckinDate = stay.CheckinDate,
                                                             .CheckoutDate = stay.CheckoutDate,
                                                             .ReservationID = stay.ReservationID,
                                                             .Language = stay.Language,
                                                             .Sex = sex,
                                                             .ResStatus = "",
                                                             .FirstName = stay.FirstName,
                                                             .LastName = stay.LastName,
                                                             .Birthday = stay.Birthday});
  const bool success = result.Success;

  Event relayed = event;
  relayed.CMNDRoom = cmndRoom;
  relayed.Status = success ? "success" : "failed";
  relayed.Error = result.Error;
  if (changes.is_object() && success) {
    if (std::string summary = changeSummary(changes); !summary.empty()) relayed.Error = summary;
  }
  relayed.CMNDResponse = result.Response;
  // With the guest's sex, so a retry greets them as this check-in would have.
  relayed.ExtraData = relayedStay;
  const auto logged = services.activity->LogEvent(std::move(relayed));  // a failed write: see above
  return relayedReply(success, stay.MewsRoom, cmndRoom, result, logged.value);
}

common::Response handleWebhookCheckout(const Json& payload, Services& services) {
  const auto stay = payload.get<contracts::StayCheckout>();
  if (stay.MewsRoom.empty()) return errorReply(400, "mews_room is required");

  Event event{.Type = "checkout", .MewsRoom = stay.MewsRoom, .ReservationID = stay.ReservationID};
  std::string cmndRoom = services.mappings->GetMapping(stay.MewsRoom);
  if (cmndRoom.empty()) {
    if (services.cfg.CheckinAdmin.FailOnMissingMapping) {
      const std::string error = missingMappingText(stay.MewsRoom);
      event.Status = "failed";
      event.Error = error;
      // A failed write of the log is the store's to report; the sender is not told.
      const auto logged = services.activity->LogEvent(std::move(event));
      return refusedMissingMapping(error, logged.value);
    }
    cmndRoom = stay.MewsRoom;
  }

  // The check-out names its stay, so a late one (a re-sent or caught-up
  // webhook) cannot clear the next guest's TV: the gateway leaves a room that
  // holds another reservation alone, which is a success here too.
  const contracts::GatewayReply result = services.client->SendCheckout(cmndRoom, stay.ReservationID);
  const bool success = result.Success;
  const bool leftAlone = result.LeftAlone();
  event.CMNDRoom = cmndRoom;
  event.Status = success ? "success" : "failed";
  event.Error = leftAlone ? Json(leftAloneText(stay.ReservationID, cmndRoom)) : result.Error;
  event.CMNDResponse = result.Response;
  const auto logged = services.activity->LogEvent(std::move(event));
  return relayedReply(success, stay.MewsRoom, cmndRoom, result, logged.value, leftAlone);
}

}  // namespace velmaro::checkinadmin
