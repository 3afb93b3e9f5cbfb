#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velmaro::contracts {

using Json = common::Json;

// The stay notifications that the Mews connector posts to the check-in
// admin ("/webhook/checkin", "/webhook/checkout"), and the check-in and
// check-out actions that the check-in admin posts to the gateway. Both sides
// read and write them only through the functions below, so their JSON keys
// exist once.
namespace stay_keys {
inline constexpr std::string_view kMewsRoom = "mews_room";
inline constexpr std::string_view kGuestName = "guest_name";
inline constexpr std::string_view kFirstName = "first_name";
inline constexpr std::string_view kLastName = "last_name";
inline constexpr std::string_view kReservationID = "reservation_id";
inline constexpr std::string_view kCheckinDate = "checkin_date";
inline constexpr std::string_view kCheckoutDate = "checkout_date";
inline constexpr std::string_view kLanguage = "language";
inline constexpr std::string_view kSex = "sex";
inline constexpr std::string_view kBirthday = "birthday";
inline constexpr std::string_view kChanges = "changes";
}  // namespace stay_keys

// The language a stay is greeted in when nobody says which.
inline constexpr std::string_view kDefaultLanguage = "en-US";
// The name a stay is relayed under when its notice names nobody.
inline constexpr std::string_view kDefaultGuestName = "Guest";
// The reservation status the gateway tells CMND for a check-in that names none.
inline constexpr std::string_view kGatewayResStatus = "Checked In";

// A guest's stay: a check-in, or a change of a checked-in guest when
// Changes is set. The member defaults are the receiver's defaults for a key
// that is missing or not text; an empty text is taken as it comes.
struct Stay {
  std::string MewsRoom{};                                  // key into the room mapping; empty is refused
  std::string GuestName = std::string(kDefaultGuestName);  // the whole name, as the TV shows it
  // The name as Mews splits it, for a receiver with a place for the parts;
  // each key is sent only when known and read only when text.
  std::optional<std::string> FirstName{};
  std::optional<std::string> LastName{};
  std::string ReservationID{};
  std::string CheckinDate{};  // passed through unchecked, like the other dates
  std::string CheckoutDate{};
  std::string Language = std::string(kDefaultLanguage);
  std::optional<std::string> Sex{};       // JSON null when unknown
  std::optional<std::string> Birthday{};  // JSON null when unknown
  // {"<property>": {"from": any, "to": any}, ...}; the key is sent only when
  // set, and on receipt only an object counts (any other type: no change).
  std::optional<Json> Changes{};

  bool operator==(const Stay&) const = default;
};

// The end of a stay; other keys of the payload are ignored.
struct StayCheckout {
  std::string MewsRoom{};
  std::string ReservationID{};

  bool operator==(const StayCheckout&) const = default;
};

// Writing: every key, "sex" and "birthday" as null when unknown,
// "first_name", "last_name" and "changes" only when set. Reading never fails: each key is taken only when it has its
// JSON type, else it keeps the member default (a non-object `json` gives the
// defaults throughout).
void to_json(Json& json, const Stay& stay);
void from_json(const Json& json, Stay& stay);
void to_json(Json& json, const StayCheckout& stay);
void from_json(const Json& json, StayCheckout& stay);

// The gateway's "checkin" action as the check-in admin sends it. Empty fields
// get the gateway's defaults there (dates from today, a "RES<unix seconds>"
// reservation, kGatewayLanguage, kGatewayResStatus). The name's parts and the
// birthday travel with the stay when the check-in admin knows them; the
// check-in document has no place for them (it names the guest by the whole
// name), so the gateway reads them and leaves them out of it.
struct GatewayCheckIn {
  std::string Room{};
  std::string Guest{};
  std::string CheckinDate{};
  std::string CheckoutDate{};
  std::string ReservationID{};
  std::string Language{};
  std::string Sex{};
  std::string ResStatus{};  // sent only when not empty
  // Sent only when set ("first_name", "last_name", "birthday"); read only
  // when text.
  std::optional<std::string> FirstName{};
  std::optional<std::string> LastName{};
  std::optional<std::string> Birthday{};

  bool operator==(const GatewayCheckIn&) const = default;
};

// Writing gives the action's parameters (without "action"); reading takes
// text fields only, anything else reads as empty.
void to_json(Json& json, const GatewayCheckIn& checkIn);
void from_json(const Json& json, GatewayCheckIn& checkIn);

// The gateway's "checkout" action. With a reservation id it ends that stay
// only: a room whose room state holds another reservation is left alone, and
// the reply, still a success, carries "left_alone": true. Without one it
// clears the room whoever is in it (the clearing before a check-in).
struct GatewayCheckOut {
  std::string Room{};
  std::string ReservationID{};  // sent only when not empty

  bool operator==(const GatewayCheckOut&) const = default;
};

// Writing and reading as for GatewayCheckIn.
void to_json(Json& json, const GatewayCheckOut& checkOut);
void from_json(const Json& json, GatewayCheckOut& checkOut);

namespace gateway_reply_keys {
// true in the reply to a check-out that left the room alone; absent otherwise.
inline constexpr std::string_view kLeftAlone = "left_alone";
}  // namespace gateway_reply_keys

// What the check-in admin makes of one call of the gateway's action API.
struct [[nodiscard]] GatewayReply {
  // A 200 whose JSON object does not say "success": false.
  bool Success = false;
  Json HTTPCode{};  // the gateway's status; null when no reply was read
  Json Error{};     // the reply's "error" (any JSON), or the transport's text; null when none
  Json Response{};  // the reply's object, or its text when it was not JSON; null when none

  // A check-out that the gateway answered without clearing the room, as it
  // held another reservation.
  bool LeftAlone() const;
  bool operator==(const GatewayReply&) const = default;
};

// {"success", "http_code", "error"} and "response" when there was one.
void to_json(Json& json, const GatewayReply& reply);

}  // namespace velmaro::contracts
