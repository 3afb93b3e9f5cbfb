#include "cmndsoap/handlers.h"

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "cmndsoap/guest_services.h"
#include "cmndsoap/soap.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/per_thread.h"
#include "contracts/room_state.h"
#include "contracts/stay.h"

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

std::string reservationIDNow(common::TimePoint now) { return fmt::format("RES{}", common::UnixSeconds(now)); }

// The reservation the room state shows in `room` when it is occupied by one
// other than `reservationID`; nullopt when the room holds that reservation,
// is vacant, holds no reservation id or has no record.
std::optional<std::string> otherReservationIn(const RoomStateStore& store, const std::string& room,
                                              const std::string& reservationID) {
  const RoomStates state = store.Load();
  const auto it = state.find(room);
  if (it == state.end()) return std::nullopt;
  const RoomState& record = it->second;
  if (!record.Occupied || record.ReservationID.empty() || record.ReservationID == reservationID) return std::nullopt;
  return record.ReservationID;
}

// The route's CORS wrapper adds "Access-Control-Allow-Origin".
common::Response apiReply(const common::Json& object) { return common::Response::JSON(200, object); }

// A body that is empty, not JSON, or not an object simply has no keys.
common::Json parseBody(std::string_view text) {
  if (auto parsed = common::ParseJSON(text); parsed && parsed->is_object()) return std::move(*parsed);
  return common::Json::object();
}

// The last body RequestCallsCMND parsed on this thread, for handleAPI to take.
// Parsing is a pure function of the text, so a body equal to the one held
// may take its value whichever request it came with.
struct HeldBody {
  bool held = false;
  std::string text;
  common::Json value;
};
common::PerThread<HeldBody> tHeldBody;
// Larger bodies are parsed twice rather than copied.
constexpr std::size_t kHeldBodyBytes = 4096;

// Whether the body is {"action":"get_config"} as written, give or take
// JSON's whitespace between its tokens: the form clients send, told apart
// without parsing. Any other text, the same object written otherwise
// included, is left to the parser.
bool isGetConfigBody(std::string_view body) {
  std::size_t at = 0;
  auto skipSpace = [&] {
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t' || body[at] == '\n' || body[at] == '\r')) ++at;
  };
  auto take = [&](std::string_view token) {
    skipSpace();
    if (body.substr(at, token.size()) != token) return false;
    at += token.size();
    return true;
  };
  if (!(take("{") && take("\"action\"") && take(":") && take("\"get_config\"") && take("}"))) return false;
  skipSpace();
  return at == body.size();
}

// A copy of a reply rendered once, with room for the header the route's
// CORS wrapper adds.
common::Response copyOf(const common::Response& reply) {
  common::Response copy;
  copy.status = reply.status;
  copy.headers.reserve(reply.headers.size() + 1);
  copy.headers.assign(reply.headers.begin(), reply.headers.end());
  copy.body = reply.body;
  return copy;
}

common::Response answerGetConfig(const common::Response& reply, CMNDWatch* watch) {
  if (watch != nullptr) watch->RecordGetConfig();
  return copyOf(reply);
}

common::Json getConfigObject(const config::Config& cfg) {
  const auto& soap = cfg.CMNDSoap;
  // Built key by key: an initializer list would copy every value once more.
  common::Json reply = common::Json::object();
  reply["success"] = true;
  reply["cmnd_ip"] = soap.CMNDIp;
  reply["cmnd_port"] = soap.CMNDPort;
  reply["cmnd_username"] = soap.CMNDUsername;
  return reply;
}

common::Json takeBody(const std::string& text) {
  if (HeldBody& held = tHeldBody.Get(); held.held && held.text == text) {
    held.held = false;
    return std::move(held.value);
  }
  return parseBody(text);
}

}  // namespace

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

common::Json handleGetConfig(ActionRequest& request) { return getConfigObject(request.cfg); }

common::Response GetConfigReply(const config::Config& cfg) { return apiReply(getConfigObject(cfg)); }

common::Json handleCheckIn(ActionRequest& request) {
  const auto asked = request.body.get<contracts::GatewayCheckIn>();
  if (asked.Room.empty() || asked.Guest.empty()) return Refusal("Room and guest name required");

  // The document names the guest by the whole name (GivenName; its Surname
  // stays empty) and carries no birth date: the name's parts and the
  // birthday the request may carry have no place in it and are left out.
  const common::TimePoint now = common::Now();
  const CheckInData document{
      .EchoToken = genEchoToken(),
      .Timestamp = nowTimestamp(),
      .RoomID = asked.Room,
      .GuestName = asked.Guest,
      .CheckInDate = common::NonEmpty(asked.CheckinDate, common::LocalDate(now)),
      .CheckOutDate = common::NonEmpty(asked.CheckoutDate, common::LocalDate(now, 3)),
      .ReservationID = common::NonEmpty(asked.ReservationID, reservationIDNow(now)),
      .Language = common::NonEmpty(asked.Language, contracts::kGatewayLanguage),
      .NamePrefix = NamePrefixFor(asked.Sex),
      .ResStatus = common::NonEmpty(asked.ResStatus, contracts::kGatewayResStatus),
  };
  CMNDResult result = request.Client().SendCheckIn(document);
  // The change reached CMND: a failed write of the room state is logged by
  // the store, and the requester is not told.
  if (result.Success) {
    std::ignore = request.store.Update(document.RoomID, RoomState{.Occupied = true,
                                                                  .GuestName = document.GuestName,
                                                                  .ReservationID = document.ReservationID,
                                                                  .Language = document.Language,
                                                                  .CheckinDate = document.CheckInDate,
                                                                  .CheckoutDate = document.CheckOutDate});
  }

  common::Json reply = CMNDReply(result);
  reply["room"] = asked.Room;
  reply["guest"] = asked.Guest;
  return reply;
}

common::Json handleCheckOut(ActionRequest& request) {
  const auto asked = request.body.get<contracts::GatewayCheckOut>();
  if (asked.Room.empty()) return Refusal("Room number required");

  // The room state is read just before CMND is called and not locked across
  // the call: a check-in records its room only after CMND answered, so no
  // lock held here could order the two CMND calls. What holds: a stay
  // recorded before this read is never ended by another reservation's
  // check-out. What does not: a check-in whose CMND call overlaps this one
  // may still be cleared by it.
  if (!asked.ReservationID.empty()) {
    if (auto holder = otherReservationIn(request.store, asked.Room, asked.ReservationID)) {
      common::Logf("[cmnd-soap] Check-out of reservation {} left room {} alone: it holds reservation {}",
                   asked.ReservationID, asked.Room, *holder);
      return {{"success", true},
              {"error", nullptr},
              {"http_code", nullptr},
              {"room", asked.Room},
              {contracts::gateway_reply_keys::kLeftAlone, true}};
    }
  }

  CMNDResult result = request.Client().SendCheckOut(asked.Room);
  if (result.Success) std::ignore = request.store.Update(asked.Room, false, "", "");  // as for a check-in

  common::Json reply = CMNDReply(result);
  reply["room"] = asked.Room;
  return reply;
}

common::Json handleRoomMove(ActionRequest& request) {
  std::string oldRoom = request.Field("old_room");
  std::string newRoom = request.Field("new_room");
  std::string guest = request.Field("guest");
  if (oldRoom.empty() || newRoom.empty() || guest.empty()) {
    return Refusal("Old room, new room, and guest name required");
  }

  // The document always carries a new reservation id (the request cannot
  // name one), the fixed language and no dates.
  const RoomMoveData document{.EchoToken = genEchoToken(),
                              .Timestamp = nowTimestamp(),
                              .OldRoomID = oldRoom,
                              .NewRoomID = newRoom,
                              .GuestName = guest,
                              .ReservationID = reservationIDNow(common::Now())};
  // The stay moves on: the new room records the reservation and dates the old
  // room held, so the stay's later check-out, which names that reservation,
  // still clears the room it went to. The guest name and the language are the
  // ones the document told CMND. A room without a stay on record gives the
  // document's reservation and no dates.
  const std::optional<RoomState> held = request.store.Find(oldRoom);
  const bool heldStay = held && held->Occupied && !held->ReservationID.empty();
  RoomState moved{.Occupied = true,
                  .GuestName = guest,
                  .ReservationID = heldStay ? held->ReservationID : document.ReservationID,
                  .Language = std::string(contracts::kGatewayLanguage),
                  .CheckinDate = heldStay ? held->CheckinDate : "",
                  .CheckoutDate = heldStay ? held->CheckoutDate : ""};
  CMNDResult result = request.Client().SendRoomMove(document);
  if (result.Success) {  // store write failures: as for a check-in
    std::ignore = request.store.Update(oldRoom, RoomState{});
    std::ignore = request.store.Update(newRoom, std::move(moved));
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

bool ActionCallsCMND(std::string_view action) {
  // Every action but get_config (and names that are no action) reaches CMND.
  return action != "get_config" && FindAction(action) != nullptr;
}

bool RequestCallsCMND(const common::Request& request) {
  if (isGetConfigBody(request.body)) return false;
  common::Json body = parseBody(request.body);
  const bool calls = ActionCallsCMND(common::GetString(body, "action"));
  if (!calls && request.body.size() <= kHeldBodyBytes) {
    HeldBody& held = tHeldBody.Get();
    held.text.assign(request.body);
    held.value = std::move(body);
    held.held = true;
  }
  return calls;
}

common::Response handleAPI(const common::Request& request, const config::Config& cfg, RoomStateStore& store,
                           CMNDWatch* watch, const common::Response* getConfigReply) {
  if (getConfigReply != nullptr && isGetConfigBody(request.body)) return answerGetConfig(*getConfigReply, watch);
  common::Json body = takeBody(request.body);

  // Credentials given with the request serve this request only.
  ActionRequest action(cfg, store, body,
                       common::NonEmpty(common::GetString(body, "cmnd_username"), cfg.CMNDSoap.CMNDUsername),
                       common::NonEmpty(common::GetString(body, "cmnd_password"), cfg.CMNDSoap.CMNDPassword));
  const std::string name = common::GetString(body, "action");
  ActionHandler handler = FindAction(name);
  if (handler == nullptr) return apiReply(Refusal("Invalid action"));
  if (handler == handleGetConfig && getConfigReply != nullptr) return answerGetConfig(*getConfigReply, watch);
  const auto started = std::chrono::steady_clock::now();
  common::Json reply = handler(action);
  if (watch != nullptr) {
    watch->Record(name, common::NonEmpty(common::GetString(body, "room"), common::GetString(body, "new_room")), reply,
                  std::chrono::steady_clock::now() - started);
  }
  return apiReply(std::move(reply));
}

}  // namespace velmaro::cmndsoap
