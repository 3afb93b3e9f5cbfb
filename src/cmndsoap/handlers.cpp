#include "cmndsoap/handlers.h"

#include <map>
#include <string>

#include "cmndsoap/guest_services.h"
#include "common/clock.h"

#include <fmt/format.h>

namespace velmaro::cmndsoap {
namespace {

// The action API's map: action name -> handler.
const std::map<std::string_view, ActionHandler>& actionTable() {
  static const std::map<std::string_view, ActionHandler> table{
      {"test", handleTest},
      {"checkin", handleCheckIn},
      {"checkout", handleCheckOut},
      {"roommove", handleRoomMove},
      {"get_config", handleGetConfig},
      {"message", handleMessage},
      {"get_messages", handleGetMessages},
      {"update_message", handleUpdateMessage},
      {"schedule_wakeup", handleScheduleWakeup},
      {"cancel_wakeup", handleCancelWakeup},
      {"send_welcome", handleSendWelcome},
  };
  return table;
}

common::Json refusal(std::string_view error) { return {{"success", false}, {"error", error}}; }

std::string reservationIDNow(common::TimePoint now) { return fmt::format("RES{}", common::UnixSeconds(now)); }

common::Response apiReply(const common::Json& object) {
  common::Response response = common::Response::JSON(200, object);
  response.SetHeader("Access-Control-Allow-Origin", "*");
  return response;
}

}  // namespace

CMNDClient& ActionRequest::Client() {
  if (!client_) client_.emplace(NewCMNDClient(username, password, cfg));
  return *client_;
}

std::string ActionRequest::Field(std::string_view key) const { return common::GetString(body, key, ""); }

common::Json nilIfEmpty(const std::string& text) {
  if (text.empty()) return nullptr;
  return text;
}

common::Json CMNDReply(const CMNDResult& result) {
  return {{"success", result.Success}, {"error", nilIfEmpty(result.Error)}, {"http_code", result.HTTPCode}};
}

common::Json handleTest(ActionRequest& request) {
  const auto& soap = request.cfg.CMNDSoap;
  std::string server = soap.CMNDIp + ":" + soap.CMNDPort;
  // Only the CAS login is checked: a service ticket for the SmartInstall base.
  CASAuth cas =
      NewCASAuth(request.username, request.password, CASServerOf(request.cfg), CMNDClientOptions(request.cfg));
  bool ok = cas.GetServiceTicket(fmt::format("https://{}/SmartInstall", server)).has_value();
  // The cause is not reported, and 401 stands for any failure.
  return {{"success", ok},
          {"http_code", ok ? 200 : 401},
          {"server", server + " (CAS)"},
          {"message", ok ? "CAS authentication successful" : "CAS authentication failed"}};
}

common::Json handleGetConfig(ActionRequest& request) {
  const auto& soap = request.cfg.CMNDSoap;
  return {
      {"success", true}, {"cmnd_ip", soap.CMNDIp}, {"cmnd_port", soap.CMNDPort}, {"cmnd_username", soap.CMNDUsername}};
}

common::Json handleCheckIn(ActionRequest& request) {
  std::string room = request.Field("room");
  std::string guest = request.Field("guest");
  if (room.empty() || guest.empty()) return refusal("Room and guest name required");

  common::TimePoint now = common::Now();
  std::string checkInDate = common::NonEmpty(request.Field("checkin_date"), common::LocalDate(now));
  std::string checkOutDate = common::NonEmpty(request.Field("checkout_date"), common::LocalDate(now, 3));
  std::string reservationID = common::NonEmpty(request.Field("reservation_id"), reservationIDNow(now));
  std::string language = common::NonEmpty(request.Field("language"), "en");
  std::string sex = request.Field("sex");
  std::string resStatus = common::NonEmpty(request.Field("res_status"), "Checked In");

  CMNDResult result =
      request.Client().SendCheckIn(room, guest, checkInDate, checkOutDate, reservationID, language, sex, resStatus);
  if (result.Success) request.store.Update(room, true, guest, reservationID);

  common::Json reply = CMNDReply(result);
  reply["room"] = room;
  reply["guest"] = guest;
  return reply;
}

common::Json handleCheckOut(ActionRequest& request) {
  std::string room = request.Field("room");
  if (room.empty()) return refusal("Room number required");

  CMNDResult result = request.Client().SendCheckOut(room);
  if (result.Success) request.store.Update(room, false, "", "");

  common::Json reply = CMNDReply(result);
  reply["room"] = room;
  return reply;
}

common::Json handleRoomMove(ActionRequest& request) {
  std::string oldRoom = request.Field("old_room");
  std::string newRoom = request.Field("new_room");
  std::string guest = request.Field("guest");
  if (oldRoom.empty() || newRoom.empty() || guest.empty()) {
    return refusal("Old room, new room, and guest name required");
  }

  // A move always starts a new reservation id; the request cannot name one.
  std::string reservationID = reservationIDNow(common::Now());
  CMNDResult result = request.Client().SendRoomMove(oldRoom, newRoom, guest, reservationID);
  if (result.Success) {
    request.store.Update(oldRoom, false, "", "");
    request.store.Update(newRoom, true, guest, reservationID);
  }

  common::Json reply = CMNDReply(result);
  reply["old_room"] = oldRoom;
  reply["new_room"] = newRoom;
  return reply;
}

ActionHandler FindAction(std::string_view action) {
  const auto& table = actionTable();
  auto it = table.find(action);
  return it == table.end() ? nullptr : it->second;
}

common::Response handleAPI(const common::Request& request, const config::Config& cfg, RoomStateStore& store) {
  if (request.method == "OPTIONS") {
    common::Response preflight;
    preflight.status = 200;
    preflight.SetHeader("Content-Type", "application/json");
    preflight.SetHeader("Access-Control-Allow-Origin", "*");
    preflight.SetHeader("Access-Control-Allow-Methods", "POST, OPTIONS");
    preflight.SetHeader("Access-Control-Allow-Headers", "Content-Type");
    return preflight;
  }

  // A body that is empty, not JSON, or not an object simply has no keys.
  common::Json body = common::Json::object();
  if (auto parsed = common::ParseJSON(request.body); parsed && parsed->is_object()) body = std::move(*parsed);

  // Credentials given with the request serve this request only.
  ActionRequest action(cfg, store, body,
                       common::NonEmpty(common::GetString(body, "cmnd_username"), cfg.CMNDSoap.CMNDUsername),
                       common::NonEmpty(common::GetString(body, "cmnd_password"), cfg.CMNDSoap.CMNDPassword));
  ActionHandler handler = FindAction(common::GetString(body, "action"));
  if (handler == nullptr) return apiReply(refusal("Invalid action"));
  return apiReply(handler(action));
}

}  // namespace velmaro::cmndsoap
