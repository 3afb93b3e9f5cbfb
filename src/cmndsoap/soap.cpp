#include "cmndsoap/soap.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/xml.h"

#include <fmt/format.h>

namespace velmaro::cmndsoap {

// The documents, embedded from templates/*.xml at build time so each can be
// read whole.
extern const std::string_view tmplCheckInText;
extern const std::string_view tmplCheckOutText;
extern const std::string_view tmplRoomMoveText;
extern const std::string_view tmplMessageText;
extern const std::string_view tmplUpdateMessageText;
extern const std::string_view tmplGetMessagesText;
extern const std::string_view tmplWakeupText;
extern const std::string_view tmplHTNGResponseText;
extern const std::string_view tmplHTNGRoomStatusSearchText;

namespace {

// A document template: fixed text with {{Field}} placeholders naming fields
// of one data record. Parsed once; executing it only concatenates, so the
// shared templates are safe to use from every request thread.
class Template {
 public:
  // Splits the text into pieces, each a literal run followed by at most one field. With the
  // CheckOutData fields, "a{{RoomID}}b" becomes {0, 1, 2} and {11, 1, -1}: one literal byte then
  // field 2, and one literal byte with no field.
  template <std::size_t N>
  Template(std::string_view name, std::string text, const std::array<std::string_view, N>& fields)
      : text_(std::move(text)), fieldCount_(N) {
    std::size_t pos = 0;
    while (true) {
      std::size_t open = text_.find("{{", pos);
      if (open == std::string::npos) {
        // The tail is stored even when it is empty, so the last piece is the one with field -1.
        pieces_.push_back({pos, text_.size() - pos, -1});
        break;
      }
      std::size_t close = text_.find("}}", open);
      if (close == std::string::npos) {
        throw std::logic_error(fmt::format("template {}: unclosed placeholder", name));
      }
      // The name between the braces must match exactly; a space inside them makes the field
      // unknown.
      std::string_view field(text_.data() + open + 2, close - open - 2);
      int index = -1;
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i] == field) index = static_cast<int>(i);
      }
      // A misspelt placeholder throws while the template is being parsed, so it cannot reach a
      // finished document.
      if (index < 0) throw std::logic_error(fmt::format("template {}: unknown field {}", name, field));
      pieces_.push_back({pos, open - pos, index});
      pos = close + 2;
    }
  }

  template <std::size_t N>
  std::string Execute(const std::array<std::string_view, N>& values) const {
    if (N != fieldCount_) throw std::logic_error("template executed with the wrong record");
    std::string out;
    out.reserve(text_.size() + 256);
    for (const Piece& piece : pieces_) {
      out.append(text_, piece.offset, piece.length);
      if (piece.field >= 0) common::AppendEscapedXML(out, values[static_cast<std::size_t>(piece.field)]);
    }
    return out;
  }

 private:
  // Literal text_[offset, offset+length), then the field's value (if any).
  struct Piece {
    // Offsets into text_ stay valid when a Template is copied or moved, which views into the
    // string would not.
    std::size_t offset;
    std::size_t length;
    // Index into the array given to Execute, or -1 when no value follows.
    int field;
  };
  std::string text_;
  std::size_t fieldCount_;
  std::vector<Piece> pieces_;
};

// A file's final line feed is an editor's, not the document's: no document
// ends with one.
std::string documentText(std::string_view file) {
  // Removes one line feed at most: a text ending in two keeps the first.
  if (file.ends_with('\n')) file.remove_suffix(1);
  return std::string(file);
}

// The gateway's document templates, parsed once on first use and then only
// read. A room move carries no stay dates, and its language, name prefix and
// reservation status are fixed whatever the guest.
struct Templates {
  Template tmplCheckIn{"checkin", documentText(tmplCheckInText), CheckInData::kFields};
  Template tmplCheckOut{"checkout", documentText(tmplCheckOutText), CheckOutData::kFields};
  Template tmplRoomMove{"roommove", documentText(tmplRoomMoveText), RoomMoveData::kFields};
  Template tmplMessage{"message", documentText(tmplMessageText), MessageData::kFields};
  Template tmplUpdateMessage{"updatemsg", documentText(tmplUpdateMessageText), UpdateMessageData::kFields};
  Template tmplGetMessages{"getmsg", documentText(tmplGetMessagesText), GetMessagesData::kFields};
  Template tmplWakeup{"wakeup", documentText(tmplWakeupText), WakeupData::kFields};
  // The two acknowledgements differ only in their text and share one record type.
  Template tmplHTNGResponse{"htng_response", documentText(tmplHTNGResponseText), HTNGReplyData::kFields};
  Template tmplHTNGRoomStatusSearch{"htng_room_status_search", documentText(tmplHTNGRoomStatusSearchText),
                                    HTNGReplyData::kFields};
};

// A function-local static is initialised once even when several threads arrive together. If a
// template throws while being parsed, the exception reaches the caller and the next call tries
// again.
const Templates& templates() {
  static const Templates parsed;
  return parsed;
}

}  // namespace

// Values() returns views into the caller's record. Execute copies them into the result before it
// returns, so the record need not live longer than the call.
std::string RenderCheckIn(const CheckInData& data) { return templates().tmplCheckIn.Execute(data.Values()); }
std::string RenderCheckOut(const CheckOutData& data) { return templates().tmplCheckOut.Execute(data.Values()); }
std::string RenderRoomMove(const RoomMoveData& data) { return templates().tmplRoomMove.Execute(data.Values()); }
std::string RenderMessage(const MessageData& data) { return templates().tmplMessage.Execute(data.Values()); }
std::string RenderUpdateMessage(const UpdateMessageData& data) {
  return templates().tmplUpdateMessage.Execute(data.Values());
}
std::string RenderGetMessages(const GetMessagesData& data) {
  return templates().tmplGetMessages.Execute(data.Values());
}
std::string RenderWakeup(const WakeupData& data) {
  // The record holds a number but Execute takes text, and the array from Values() holds only
  // views. The decimal string therefore has to stay alive until Execute has finished.
  std::string totalDays = std::to_string(data.TotalDays);
  return templates().tmplWakeup.Execute(data.Values(totalDays));
}
std::string RenderHTNGResponse(const HTNGReplyData& data) {
  return templates().tmplHTNGResponse.Execute(data.Values());
}
std::string RenderHTNGRoomStatusSearchResponse(const HTNGReplyData& data) {
  return templates().tmplHTNGRoomStatusSearch.Execute(data.Values());
}

std::string NamePrefixFor(std::string_view sex) { return sex == "Female" ? "Ms." : "Mr."; }

std::string BuildCheckInXML(const std::string& roomID, const std::string& guestName, const std::string& checkInDate,
                            const std::string& checkOutDate, const std::string& reservationID,
                            const std::string& language, const std::string& sex, const std::string& resStatus) {
  // The arguments are all strings, so the compiler cannot notice two that are swapped; the named
  // initialisers show which goes where. `sex` is not written itself, it only selects the name
  // prefix. Token and time stamp come from two separate clock readings.
  return RenderCheckIn({.EchoToken = genEchoToken(),
                        .Timestamp = nowTimestamp(),
                        .RoomID = roomID,
                        .GuestName = guestName,
                        .CheckInDate = checkInDate,
                        .CheckOutDate = checkOutDate,
                        .ReservationID = reservationID,
                        .Language = language,
                        .NamePrefix = NamePrefixFor(sex),
                        .ResStatus = resStatus});
}

std::string BuildCheckOutXML(const std::string& roomID) {
  return RenderCheckOut({.EchoToken = genEchoToken(), .Timestamp = nowTimestamp(), .RoomID = roomID});
}

std::string BuildRoomMoveXML(const std::string& oldRoomID, const std::string& newRoomID, const std::string& guestName,
                             const std::string& reservationID) {
  // The old and new room are told apart only by argument order, so a caller that swaps them gets a
  // well-formed document for the opposite move.
  return RenderRoomMove({.EchoToken = genEchoToken(),
                         .Timestamp = nowTimestamp(),
                         .OldRoomID = oldRoomID,
                         .NewRoomID = newRoomID,
                         .GuestName = guestName,
                         .ReservationID = reservationID});
}

std::string BuildMessageXML(const std::string& roomID, const std::string& messageText, const std::string& messageID) {
  return RenderMessage({.EchoToken = genEchoToken(),
                        .Timestamp = nowTimestamp(),
                        .RoomID = roomID,
                        .MessageText = messageText,
                        .MessageID = messageID});
}

std::string BuildUpdateMessageXML(const std::string& messageID, const std::string& status) {
  return RenderUpdateMessage(
      {.EchoToken = genEchoToken(), .Timestamp = nowTimestamp(), .MessageID = messageID, .Status = status});
}

std::string BuildGetMessagesXML(const std::string& roomID) {
  return RenderGetMessages({.EchoToken = genEchoToken(), .Timestamp = nowTimestamp(), .RoomID = roomID});
}

std::string BuildWakeupXML(const std::string& roomID, const std::string& wakeupTime, int64_t totalDays,
                           const std::string& action, const std::string& wakeupID) {
  // TotalDays is passed on as a number, so zero or a negative count is written as given.
  return RenderWakeup({.EchoToken = genEchoToken(),
                       .Timestamp = nowTimestamp(),
                       .RoomID = roomID,
                       .WakeupTime = wakeupTime,
                       .TotalDays = totalDays,
                       .Action = action,
                       .WakeupID = wakeupID});
}

// The token follows the clock: a time of 255 ns after the epoch gives "ff". Under a clock fixed
// with SetNowForTesting, each call returns the same token.
std::string genEchoToken() { return fmt::format("{:x}", common::UnixNanos(common::Now())); }

std::string nowTimestamp() { return common::LocalRFC3339(common::Now()); }

}  // namespace velmaro::cmndsoap
