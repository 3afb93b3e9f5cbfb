#pragma once

#include <array>
#include <string>
#include <string_view>

namespace velmaro::cmndsoap {

// Data records of the outgoing HTNG documents. Every field is text and is
// inserted escaped for XML; kFields names them in template order.
struct CheckInData {
  std::string EchoToken, Timestamp, RoomID, GuestName, CheckInDate, CheckOutDate, ReservationID, Language, NamePrefix,
      ResStatus;

  static constexpr std::array<std::string_view, 10> kFields{"EchoToken",   "Timestamp",    "RoomID",        "GuestName",
                                                            "CheckInDate", "CheckOutDate", "ReservationID", "Language",
                                                            "NamePrefix",  "ResStatus"};
  std::array<std::string_view, 10> Values() const {
    return {EchoToken,    Timestamp,     RoomID,   GuestName,  CheckInDate,
            CheckOutDate, ReservationID, Language, NamePrefix, ResStatus};
  }
};

struct CheckOutData {
  std::string EchoToken, Timestamp, RoomID;

  static constexpr std::array<std::string_view, 3> kFields{"EchoToken", "Timestamp", "RoomID"};
  std::array<std::string_view, 3> Values() const { return {EchoToken, Timestamp, RoomID}; }
};

struct RoomMoveData {
  std::string EchoToken, Timestamp, OldRoomID, NewRoomID, GuestName, ReservationID;

  static constexpr std::array<std::string_view, 6> kFields{"EchoToken", "Timestamp", "OldRoomID",
                                                           "NewRoomID", "GuestName", "ReservationID"};
  std::array<std::string_view, 6> Values() const {
    return {EchoToken, Timestamp, OldRoomID, NewRoomID, GuestName, ReservationID};
  }
};

// Renders one document from its record (no clock involved; used by the
// builders and by tests that fix every value).
std::string RenderCheckIn(const CheckInData& data);
std::string RenderCheckOut(const CheckOutData& data);
std::string RenderRoomMove(const RoomMoveData& data);

// "Ms." only for exactly "Female"; every other value, empty included, gives "Mr.".
std::string NamePrefixFor(std::string_view sex);

// The builders take a fresh echo token and time stamp for every document and
// insert the arguments as given: nothing is validated, trimmed or defaulted.
std::string BuildCheckInXML(const std::string& roomID, const std::string& guestName, const std::string& checkInDate,
                            const std::string& checkOutDate, const std::string& reservationID,
                            const std::string& language, const std::string& sex, const std::string& resStatus);
std::string BuildCheckOutXML(const std::string& roomID);
std::string BuildRoomMoveXML(const std::string& oldRoomID, const std::string& newRoomID, const std::string& guestName,
                             const std::string& reservationID);

// The current time as Unix nanoseconds in lower-case hex ("%x"); not random.
std::string genEchoToken();
// The current local time in RFC 3339 with whole seconds and the zone offset.
std::string nowTimestamp();

}  // namespace velmaro::cmndsoap
