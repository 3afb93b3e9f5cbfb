#pragma once

#include <array>
#include <cstdint>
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

// Guest message (a new message always has the status "New"; CreateDateTime
// is the document's time stamp).
struct MessageData {
  std::string EchoToken, Timestamp, RoomID, MessageText, MessageID;

  static constexpr std::array<std::string_view, 5> kFields{"EchoToken", "Timestamp", "RoomID", "MessageText",
                                                           "MessageID"};
  std::array<std::string_view, 5> Values() const { return {EchoToken, Timestamp, RoomID, MessageText, MessageID}; }
};

// A message's status change; it names no room.
struct UpdateMessageData {
  std::string EchoToken, Timestamp, MessageID, Status;

  static constexpr std::array<std::string_view, 4> kFields{"EchoToken", "Timestamp", "MessageID", "Status"};
  std::array<std::string_view, 4> Values() const { return {EchoToken, Timestamp, MessageID, Status}; }
};

// The query for a room's messages.
struct GetMessagesData {
  std::string EchoToken, Timestamp, RoomID;

  static constexpr std::array<std::string_view, 3> kFields{"EchoToken", "Timestamp", "RoomID"};
  std::array<std::string_view, 3> Values() const { return {EchoToken, Timestamp, RoomID}; }
};

// A wake-up call to add or delete; TotalDays is written in decimal.
struct WakeupData {
  std::string EchoToken, Timestamp, RoomID, WakeupTime;
  int64_t TotalDays = 1;
  std::string Action, WakeupID;

  static constexpr std::array<std::string_view, 7> kFields{"EchoToken", "Timestamp", "RoomID",  "WakeupTime",
                                                           "TotalDays", "Action",    "WakeupID"};
  std::array<std::string_view, 7> Values(std::string_view totalDays) const {
    return {EchoToken, Timestamp, RoomID, WakeupTime, totalDays, Action, WakeupID};
  }
};

// The HTNG receiver's acknowledgements.
struct HTNGReplyData {
  std::string EchoToken, Timestamp;

  static constexpr std::array<std::string_view, 2> kFields{"EchoToken", "Timestamp"};
  std::array<std::string_view, 2> Values() const { return {EchoToken, Timestamp}; }
};

// Renders one document from its record (no clock involved; used by the
// builders and by tests that fix every value).
std::string RenderCheckIn(const CheckInData& data);
std::string RenderCheckOut(const CheckOutData& data);
std::string RenderRoomMove(const RoomMoveData& data);
std::string RenderMessage(const MessageData& data);
std::string RenderUpdateMessage(const UpdateMessageData& data);
std::string RenderGetMessages(const GetMessagesData& data);
std::string RenderWakeup(const WakeupData& data);
// "HTNG_ResponseRS", the answer to any message but a room status search.
std::string RenderHTNGResponse(const HTNGReplyData& data);
// "HTNG_HotelRoomStatusSearchRS" with an empty room list.
std::string RenderHTNGRoomStatusSearchResponse(const HTNGReplyData& data);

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
std::string BuildMessageXML(const std::string& roomID, const std::string& messageText, const std::string& messageID);
std::string BuildUpdateMessageXML(const std::string& messageID, const std::string& status);
std::string BuildGetMessagesXML(const std::string& roomID);
// `action` is "Add" or "Delete".
std::string BuildWakeupXML(const std::string& roomID, const std::string& wakeupTime, int64_t totalDays,
                           const std::string& action, const std::string& wakeupID);

// The current time as Unix nanoseconds in lower-case hex ("%x"); not random.
std::string genEchoToken();
// The current local time in RFC 3339 with whole seconds and the zone offset.
std::string nowTimestamp();

}  // namespace velmaro::cmndsoap
