/*
 * Converts the stay notices, the gateway's check-in and check-out actions and the outcome of a
 * gateway call to JSON, and all but the last back again. Each reader first resets its target and
 * then takes only the keys that hold the right type, so reading cannot fail and a missing key
 * shows as the member default. The writers differ in how they treat an unknown value: some keys
 * are sent as null, some as empty text and some are left out.
 */
#include "contracts/stay.h"

namespace velmaro::contracts {
namespace {

namespace keys = stay_keys;

// Keeps `out` (its member default) unless the key holds text.
void readText(const Json& json, std::string_view key, std::string& out) {
  if (auto text = common::GetText(json, key)) out = std::move(*text);
}

// Unlike writeKnown, this keeps the key in the output; both forms read back as nullopt.
Json textOrNull(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// Writes the key only when the text is known.
void writeKnown(Json& json, std::string_view key, const std::optional<std::string>& text) {
  if (text) json[key] = *text;
}

}  // namespace

void to_json(Json& json, const Stay& stay) {
  json = Json::object();
  json[keys::kMewsRoom] = stay.MewsRoom;
  json[keys::kGuestName] = stay.GuestName;
  writeKnown(json, keys::kFirstName, stay.FirstName);
  writeKnown(json, keys::kLastName, stay.LastName);
  json[keys::kReservationID] = stay.ReservationID;
  json[keys::kCheckinDate] = stay.CheckinDate;
  json[keys::kCheckoutDate] = stay.CheckoutDate;
  json[keys::kLanguage] = stay.Language;
  json[keys::kSex] = textOrNull(stay.Sex);
  json[keys::kBirthday] = textOrNull(stay.Birthday);
  if (stay.Changes) json[keys::kChanges] = *stay.Changes;
}

void from_json(const Json& json, Stay& stay) {
  // The reset brings back defaults such as "Guest" and "en-US", which readText then leaves
  // standing when a key is missing. An empty text in the payload does replace them.
  stay = Stay{};
  readText(json, keys::kMewsRoom, stay.MewsRoom);
  readText(json, keys::kGuestName, stay.GuestName);
  stay.FirstName = common::GetText(json, keys::kFirstName);
  stay.LastName = common::GetText(json, keys::kLastName);
  readText(json, keys::kReservationID, stay.ReservationID);
  readText(json, keys::kCheckinDate, stay.CheckinDate);
  readText(json, keys::kCheckoutDate, stay.CheckoutDate);
  readText(json, keys::kLanguage, stay.Language);
  stay.Sex = common::GetText(json, keys::kSex);
  stay.Birthday = common::GetText(json, keys::kBirthday);
  // An empty object still sets Changes, so the notice then counts as a change and not as a
  // check-in.
  if (const Json* changes = common::GetObject(json, keys::kChanges)) stay.Changes = *changes;
}

void to_json(Json& json, const StayCheckout& stay) {
  json = Json{{keys::kMewsRoom, stay.MewsRoom}, {keys::kReservationID, stay.ReservationID}};
}

void from_json(const Json& json, StayCheckout& stay) {
  stay = StayCheckout{};
  readText(json, keys::kMewsRoom, stay.MewsRoom);
  readText(json, keys::kReservationID, stay.ReservationID);
}

namespace {
namespace action_keys {
// The gateway's actions call the room "room" and the guest "guest", where the stay notices use
// "mews_room" and "guest_name". Their other keys are shared through stay_keys.
constexpr std::string_view kRoom = "room";
constexpr std::string_view kGuest = "guest";
constexpr std::string_view kResStatus = "res_status";
}  // namespace action_keys
}  // namespace

void to_json(Json& json, const GatewayCheckIn& checkIn) {
  json = Json::object();
  json[action_keys::kRoom] = checkIn.Room;
  json[action_keys::kGuest] = checkIn.Guest;
  json[keys::kCheckinDate] = checkIn.CheckinDate;
  json[keys::kCheckoutDate] = checkIn.CheckoutDate;
  json[keys::kReservationID] = checkIn.ReservationID;
  json[keys::kLanguage] = checkIn.Language;
  // Sex is plain text here, so an unknown one goes out as "" and not as the null a Stay writes.
  json[keys::kSex] = checkIn.Sex;
  // Left out when empty, so that the gateway puts in its own status.
  if (!checkIn.ResStatus.empty()) json[action_keys::kResStatus] = checkIn.ResStatus;
  writeKnown(json, keys::kFirstName, checkIn.FirstName);
  writeKnown(json, keys::kLastName, checkIn.LastName);
  writeKnown(json, keys::kBirthday, checkIn.Birthday);
}

void from_json(const Json& json, GatewayCheckIn& checkIn) {
  checkIn = GatewayCheckIn{};
  readText(json, action_keys::kRoom, checkIn.Room);
  readText(json, action_keys::kGuest, checkIn.Guest);
  readText(json, keys::kCheckinDate, checkIn.CheckinDate);
  readText(json, keys::kCheckoutDate, checkIn.CheckoutDate);
  readText(json, keys::kReservationID, checkIn.ReservationID);
  readText(json, keys::kLanguage, checkIn.Language);
  readText(json, keys::kSex, checkIn.Sex);
  readText(json, action_keys::kResStatus, checkIn.ResStatus);
  checkIn.FirstName = common::GetText(json, keys::kFirstName);
  checkIn.LastName = common::GetText(json, keys::kLastName);
  checkIn.Birthday = common::GetText(json, keys::kBirthday);
}

void to_json(Json& json, const GatewayCheckOut& checkOut) {
  json = Json::object();
  json[action_keys::kRoom] = checkOut.Room;
  // Leaving the key out changes the meaning of the action: the gateway then clears the room
  // whoever is in it. A caller that means one stay only must fill in the id.
  if (!checkOut.ReservationID.empty()) json[keys::kReservationID] = checkOut.ReservationID;
}

void from_json(const Json& json, GatewayCheckOut& checkOut) {
  checkOut = GatewayCheckOut{};
  readText(json, action_keys::kRoom, checkOut.Room);
  readText(json, keys::kReservationID, checkOut.ReservationID);
}

bool GatewayReply::LeftAlone() const {
  // Success is tested first, so a failed call never counts as left alone, whatever its reply
  // holds.
  return Success && common::GetBool(Response, gateway_reply_keys::kLeftAlone, false);
}

void to_json(Json& json, const GatewayReply& reply) {
  // "http_code" and "error" are written even when null, while "response" appears only when there
  // was one.
  json = Json{{"success", reply.Success}, {"http_code", reply.HTTPCode}, {"error", reply.Error}};
  if (!reply.Response.is_null()) json["response"] = reply.Response;
}

}  // namespace velmaro::contracts
