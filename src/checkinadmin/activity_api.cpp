#include "checkinadmin/activity_api.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <tuple>
#include <vector>

namespace velmaro::checkinadmin {

namespace {

using common::Json;

// Events keep their declared field order, so the listing is built ordered,
// its two keys written in ascending order like every other reply object.
common::Response eventsReply(const std::vector<Event>& events) {
  common::OrderedJson list = common::OrderedJson::array();
  for (const auto& event : events) list.push_back(EventToJSON(event));
  common::OrderedJson reply = common::OrderedJson::object();
  reply["count"] = events.size();
  reply["events"] = std::move(list);
  return common::Response::JSON(200, reply);
}

// {"status", "event_id", "error"}: the reply of the retry and both manual
// actions, status 200 also when the gateway failed.
common::Response actionReply(const contracts::GatewayReply& result, const std::string& eventID) {
  return writeJSON(
      200, Json{{"status", result.Success ? "success" : "failed"}, {"event_id", eventID}, {"error", result.Error}});
}

const char* statusOf(const contracts::GatewayReply& result) { return result.Success ? "success" : "failed"; }

// The event of a manual action: "MANUAL" stands for the Mews room and the reservation.
Event manualEvent(const char* type, const std::string& cmndRoom, const std::string& guest,
                  const contracts::GatewayReply& result) {
  return Event{.Type = type,
               .MewsRoom = "MANUAL",
               .CMNDRoom = cmndRoom,
               .GuestName = guest,
               .ReservationID = "MANUAL",
               .Status = statusOf(result),
               .Error = result.Error,
               .CMNDResponse = result.Response};
}

}  // namespace

int64_t ParseActivityLimit(const std::optional<std::string>& value) {
  if (!value || value->empty()) return kDefaultActivityLimit;
  std::string_view text = *value;
  // from_chars takes a '-' but not a '+'; both signs are accepted here.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return kDefaultActivityLimit;
  }
  int64_t limit = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultActivityLimit;
  // The listings need at least one event; a zero or negative limit is read as
  // "no limit given" rather than answered with an error.
  return limit < 1 ? kDefaultActivityLimit : limit;
}

common::Response handleGetActivity(const common::Request& request, Services& services) {
  const int64_t limit = ParseActivityLimit(request.Query("limit"));
  const std::string status = request.Query("status").value_or("");
  const std::string room = request.Query("room").value_or("");
  std::vector<Event> events;
  if (!status.empty()) {
    events = services.activity->GetEventsByStatus(status, limit);
  } else if (!room.empty()) {
    events = services.activity->GetEventsByRoom(room, limit);
  } else {
    events = services.activity->GetRecentEvents(limit);
  }
  return eventsReply(events);
}

common::Response handleGetActivityEvent(const std::string& id, Services& services) {
  auto event = services.activity->GetEvent(id);
  if (!event) return errorReply(404, "Event not found");
  return common::Response::JSON(200, EventToJSON(*event));
}

common::Response handleRetryActivity(const std::string& id, Services& services) {
  auto event = services.activity->GetEvent(id);
  if (!event) return errorReply(404, "Event not found");
  if (event->Status != "failed") return errorReply(400, "Can only retry failed events");
  if (event->Type != "checkin") return errorReply(400, "Can only retry check-in events");

  std::string cmndRoom;
  if (event->CMNDRoom.is_string()) cmndRoom = event->CMNDRoom.get<std::string>();
  if (cmndRoom.empty()) cmndRoom = services.mappings->GetMapping(event->MewsRoom);
  if (cmndRoom.empty()) return errorReply(404, "Still no mapping for this room");

  // The stay as it was received, the guest's sex included.
  const auto stay = event->ExtraData.get<RelayedStay>();
  const std::string guest = common::NonEmpty(event->GuestName, contracts::kDefaultGuestName);
  // No check-out first: the client's own retry covers a room still occupied.
  const contracts::GatewayReply result =
      services.client->SendCheckin(contracts::GatewayCheckIn{.Room = cmndRoom,
                                                             .Guest = guest,
                                                             .CheckinDate = stay.CheckinDate,
                                                             .CheckoutDate = stay.CheckoutDate,
                                                             .ReservationID = event->ReservationID,
                                                             .Language = stay.Language,
                                                             .Sex = stay.Sex,
                                                             .ResStatus = ""});
  // Only the outcome changes: the event keeps its rooms, including a null
  // CMND room found only now through the mapping. A failed write is logged
  // by the store and not told to the requester.
  std::ignore = services.activity->UpdateEventStatus(id, statusOf(result), result.Error, result.Response);
  return actionReply(result, id);
}

common::Response handleGetStatistics(const common::Request&, Services& services) {
  return writeJSON(200, services.activity->GetStatistics());
}

common::Response handleCleanupActivity(const common::Request& request, Services& services) {
  int64_t days = services.cfg.CheckinAdmin.LogRetentionDays;
  // An unreadable body counts as no body.
  if (auto body = common::ReadJSONObject(request.body)) {
    const double requested = common::GetFloat(*body, "days", static_cast<double>(days));
    if (!std::isnan(requested)) {
      const double truncated = std::clamp(std::trunc(requested), static_cast<double>(-kMaxCleanupDays),
                                          static_cast<double>(kMaxCleanupDays));
      days = static_cast<int64_t>(truncated);
    }
  }
  days = std::clamp(days, -kMaxCleanupDays, kMaxCleanupDays);
  const auto cleaned = services.activity->CleanupOldEvents(days);
  std::ignore = cleaned.written;  // logged by the store, not told to the requester
  return writeJSON(200, Json{{"removed", cleaned.value}});
}

common::Response handleManualCheckin(const Json& body, Services& services) {
  const std::string cmndRoom = common::GetString(body, "cmnd_room", "");
  if (cmndRoom.empty()) return errorReply(400, "cmnd_room is required");

  const std::string guest = common::GetString(body, "guest_name", "Manual Test");
  const contracts::GatewayReply result = services.client->SendCheckin(
      contracts::GatewayCheckIn{.Room = cmndRoom,
                                .Guest = guest,
                                .CheckinDate = common::GetString(body, "checkin_date", ""),
                                .CheckoutDate = common::GetString(body, "checkout_date", ""),
                                .ReservationID = common::GetString(body, "reservation_id", "MANUAL"),
                                .Language = common::GetString(body, "language", contracts::kDefaultLanguage),
                                .Sex = "",
                                .ResStatus = ""});
  // A failed write of the log is the store's to report; the requester is not told.
  const auto logged = services.activity->LogEvent(manualEvent("manual_checkin", cmndRoom, guest, result));
  return actionReply(result, logged.value);
}

common::Response handleManualCheckout(const Json& body, Services& services) {
  const std::string cmndRoom = common::GetString(body, "cmnd_room", "");
  if (cmndRoom.empty()) return errorReply(400, "cmnd_room is required");

  const contracts::GatewayReply result = services.client->SendCheckout(cmndRoom);
  const auto logged = services.activity->LogEvent(manualEvent("manual_checkout", cmndRoom, "", result));
  return actionReply(result, logged.value);
}

}  // namespace velmaro::checkinadmin
