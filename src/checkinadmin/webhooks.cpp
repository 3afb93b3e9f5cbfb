#include "checkinadmin/webhooks.h"

#include <string>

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
    summary += fmt::format("{}: {} -> {}", key, common::RenderValue(resultField(change, "from")),
                           common::RenderValue(resultField(change, "to")));
  }
  return summary;
}

std::string missingMappingText(const std::string& mewsRoom) {
  return fmt::format("No mapping found for Mews room {}", mewsRoom);
}

common::Response refusedMissingMapping(const std::string& error, const std::string& eventID) {
  return writeJSON(404, Json{{"error", error}, {"event_id", eventID}});
}

common::Response relayedReply(bool success, const std::string& mewsRoom, const std::string& cmndRoom,
                              const Json& result, const std::string& eventID) {
  if (success) {
    return writeJSON(
        200, Json{{"status", "success"}, {"mews_room", mewsRoom}, {"cmnd_room", cmndRoom}, {"event_id", eventID}});
  }
  return writeJSON(502, Json{{"status", "failed"},
                             {"mews_room", mewsRoom},
                             {"cmnd_room", cmndRoom},
                             {"error", resultField(result, "error")},
                             {"event_id", eventID}});
}

}  // namespace

common::Response handleWebhookCheckin(const common::Request& request, Services& services) {
  if (request.method != "POST") return methodNotAllowed();
  auto payload = readJSON(request);
  if (!payload) return errorReply(400, "No JSON payload");

  const Json& p = *payload;
  const std::string mewsRoom = common::GetString(p, "mews_room", "");
  const std::string guestName = common::GetString(p, "guest_name", "Guest");
  const std::string reservationID = common::GetString(p, "reservation_id", "");
  const std::string checkinDate = common::GetString(p, "checkin_date", "");
  const std::string checkoutDate = common::GetString(p, "checkout_date", "");
  const std::string language = common::GetString(p, "language", "en-US");
  const std::string sex = common::GetString(p, "sex", "");
  Json changes;  // null unless the payload carries a "changes" object
  if (auto it = p.find("changes"); it != p.end() && it->is_object()) changes = *it;
  const std::string eventType = changes.is_object() ? "modified" : "checkin";

  if (mewsRoom.empty()) return errorReply(400, "mews_room is required");

  std::string cmndRoom = services.mappings->GetMapping(mewsRoom);
  if (cmndRoom.empty()) {
    if (services.cfg.CheckinAdmin.FailOnMissingMapping) {
      const std::string error = missingMappingText(mewsRoom);
      Json extra{{"checkin_date", checkinDate},
                 {"checkout_date", checkoutDate},
                 {"language", language},
                 {"sex", sex},
                 {"changes", changes}};
      const std::string id = services.activity->LogEvent(eventType, mewsRoom, Json(), guestName, reservationID,
                                                         "failed", error, Json(), extra);
      return refusedMissingMapping(error, id);
    }
    if (services.cfg.CheckinAdmin.AutoCreateMapping) services.mappings->SetMapping(mewsRoom, mewsRoom, "Auto-created");
    cmndRoom = mewsRoom;
  }

  // Clears whatever CMND still holds for the room, so a stale stay never
  // blocks the new one; the outcome of this check-out does not matter.
  services.client->SendCheckout(cmndRoom);
  const Json result =
      services.client->SendCheckin(cmndRoom, guestName, checkinDate, checkoutDate, reservationID, language, sex);
  const bool success = resultSucceeded(result);

  Json eventError = resultField(result, "error");
  if (changes.is_object() && success) {
    if (std::string summary = changeSummary(changes); !summary.empty()) eventError = summary;
  }
  Json extra{
      {"checkin_date", checkinDate}, {"checkout_date", checkoutDate}, {"language", language}, {"changes", changes}};
  const std::string id =
      services.activity->LogEvent(eventType, mewsRoom, cmndRoom, guestName, reservationID,
                                  success ? "success" : "failed", eventError, resultField(result, "response"), extra);
  return relayedReply(success, mewsRoom, cmndRoom, result, id);
}

common::Response handleWebhookCheckout(const common::Request& request, Services& services) {
  if (request.method != "POST") return methodNotAllowed();
  auto payload = readJSON(request);
  if (!payload) return errorReply(400, "No JSON payload");

  const std::string mewsRoom = common::GetString(*payload, "mews_room", "");
  const std::string reservationID = common::GetString(*payload, "reservation_id", "");
  if (mewsRoom.empty()) return errorReply(400, "mews_room is required");

  std::string cmndRoom = services.mappings->GetMapping(mewsRoom);
  if (cmndRoom.empty()) {
    if (services.cfg.CheckinAdmin.FailOnMissingMapping) {
      const std::string error = missingMappingText(mewsRoom);
      const std::string id =
          services.activity->LogEvent("checkout", mewsRoom, Json(), "", reservationID, "failed", error, Json(), Json());
      return refusedMissingMapping(error, id);
    }
    cmndRoom = mewsRoom;
  }

  const Json result = services.client->SendCheckout(cmndRoom);
  const bool success = resultSucceeded(result);
  const std::string id =
      services.activity->LogEvent("checkout", mewsRoom, cmndRoom, "", reservationID, success ? "success" : "failed",
                                  resultField(result, "error"), resultField(result, "response"), Json());
  return relayedReply(success, mewsRoom, cmndRoom, result, id);
}

}  // namespace velmaro::checkinadmin
