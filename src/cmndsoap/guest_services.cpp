/*
 * Turns staff requests about messages, wake-up calls and welcome texts into CMND calls. Each
 * handler reads its fields and refuses incomplete input before it asks the request for its client,
 * so a refusal costs no login. It then makes one CMND call and adds the values it used to the
 * object CMNDReply builds, whether or not the call succeeded. Wake-up times and day counts are
 * first brought into the form the client takes, by helpers that do no I/O.
 */
#include "cmndsoap/guest_services.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "cmndsoap/soap.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace velmaro::cmndsoap {
namespace {

// Compiled once, on first use. The fraction group does not capture, so the six captures line up
// with the six numbers read from a match. The pattern has no anchors and relies on FullMatch to
// reject surrounding text.
const RE2& wakeupWithSeconds() {
  static const RE2 re(R"re((\d{4})-(\d{2})-(\d{2})T(\d{1,2}):(\d{2}):(\d{2})(?:[.,]\d+)?)re");
  return re;
}

// The space and the missing seconds belong together: "2024-05-01T07:30" fits neither pattern.
const RE2& wakeupWithMinutes() {
  static const RE2 re(R"re((\d{4})-(\d{2})-(\d{2}) (\d{1,2}):(\d{2}))re");
  return re;
}

// The patterns check only digit counts, so ranges are checked here. The calendar test knows leap
// years: 2024-02-29 passes and 2023-02-29 does not. A second of 60 is refused.
bool validDateTime(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  return date.ok() && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

// A generated id: the prefix and the current Unix nanoseconds in hex.
std::string stampedID(std::string_view prefix) { return std::string(prefix) + genEchoToken(); }

// Without messages the result is an empty array, so the reply's "messages" is a list even after a
// failed call.
common::Json messagesJSON(const std::vector<Message>& messages) {
  // Key order of a message ("message_id", "status", "text") is also byte order.
  common::Json list = common::Json::array();
  for (const Message& m : messages) {
    list.push_back({{"message_id", m.MessageID}, {"status", m.Status}, {"text", m.Text}});
  }
  return list;
}

}  // namespace

std::string WelcomeText(const std::string& guestName, const std::string& welcomeText) {
  if (!welcomeText.empty()) return welcomeText;
  // The name is a format argument, so braces in it are printed as they are.
  return fmt::format("Welcome, {}!\n\nWe hope you enjoy your stay.", guestName);
}

CMNDResult SendWelcome(CMNDClient& client, const std::string& roomID, const std::string& guestName,
                       const std::string& welcomeText) {
  return client.SendGuestMessage(roomID, WelcomeText(guestName, welcomeText), stampedID("WELCOME_"));
}

std::optional<std::string> NormalizeWakeupTime(std::string_view value) {
  re2::StringPiece input(value.data(), value.size());
  int year = 0, hour = 0, minute = 0, second = 0;
  unsigned month = 0, day = 0;
  if (RE2::FullMatch(input, wakeupWithSeconds(), &year, &month, &day, &hour, &minute, &second)) {
    if (!validDateTime(year, month, day, hour, minute, second)) return std::nullopt;
    // The caller's own text goes back, not one rebuilt from the numbers, so a one-digit hour or a
    // fraction survives: "2024-05-01T7:05:00.5" stays as it is.
    return std::string(value);
  }
  if (RE2::FullMatch(input, wakeupWithMinutes(), &year, &month, &day, &hour, &minute)) {
    if (!validDateTime(year, month, day, hour, minute, 0)) return std::nullopt;
    // Padding makes every field full width: "2024-05-01 7:05" becomes "2024-05-01T07:05:00".
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:00", year, month, day, hour, minute);
  }
  return std::nullopt;
}

int64_t TotalDaysOf(const common::Json& body) {
  if (!body.is_object()) return 1;
  auto it = body.find("total_days");
  if (it == body.end()) return 1;
  // Must precede the integer test, which also holds for unsigned values; a number such as
  // 9223372036854775808 would otherwise not be capped at the signed maximum.
  if (it->is_number_unsigned()) {
    uint64_t days = it->get<uint64_t>();
    return days > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(days);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    // Out of range a conversion would be undefined: the value saturates.
    double days = std::trunc(it->get<double>());
    // As a double this literal rounds up to 2^63, the first value that does not fit, hence the
    // test includes equality. In range, 2.9 gives 2 and -2.9 gives -2.
    if (days >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (days <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(days);
  }
  return 1;
}

common::Json handleMessage(ActionRequest& request) {
  std::string room = request.Field("room");
  std::string message = request.Field("message");
  // Field gives "" for a value that is not a string, so a room sent as the number 101 is refused
  // like a missing one.
  if (room.empty() || message.empty()) return Refusal("Room and message required");

  // The generated id is not returned: staff find it again through the list.
  CMNDResult result = request.Client().SendGuestMessage(room, message, stampedID("MSG_"));
  common::Json reply = CMNDReply(result);
  reply["room"] = room;
  return reply;
}

common::Json handleGetMessages(ActionRequest& request) {
  std::string room = request.Field("room");
  if (room.empty()) return Refusal("Room number required");

  CMNDResult result = request.Client().GetMessages(room);
  common::Json reply = CMNDReply(result);
  reply["room"] = room;
  reply["messages"] = messagesJSON(result.Messages);
  return reply;
}

common::Json handleUpdateMessage(ActionRequest& request) {
  std::string messageID = request.Field("message_id");
  if (messageID.empty()) return Refusal("Message ID required");
  // A missing or non-string status means "Viewed". A given one must match exactly, including case:
  // "viewed" is refused.
  std::string status = common::NonEmpty(request.Field("status"), "Viewed");
  if (status != "New" && status != "Viewed" && status != "Deleted") {
    return Refusal("Invalid status. Use: New, Viewed, or Deleted");
  }

  CMNDResult result = request.Client().UpdateMessageStatus(messageID, status);
  common::Json reply = CMNDReply(result);
  reply["message_id"] = messageID;
  reply["status"] = status;
  return reply;
}

common::Json handleScheduleWakeup(ActionRequest& request) {
  std::string room = request.Field("room");
  std::string wakeupTime = request.Field("wakeup_time");
  if (room.empty() || wakeupTime.empty()) return Refusal("Room and wakeup_time required");
  int64_t totalDays = TotalDaysOf(request.body);
  std::string wakeupID = common::NonEmpty(request.Field("wakeup_id"), stampedID("WAKE_"));
  std::optional<std::string> sent = NormalizeWakeupTime(wakeupTime);
  if (!sent) return Refusal("Invalid datetime format. Use: YYYY-MM-DDTHH:MM:SS or YYYY-MM-DD HH:MM");

  CMNDResult result = request.Client().ScheduleWakeup(room, *sent, totalDays, wakeupID);
  common::Json reply = CMNDReply(result);
  reply["room"] = room;
  // The reply carries the time as sent to CMND, which for the short form differs from the
  // requested text.
  reply["wakeup_time"] = *sent;
  reply["total_days"] = totalDays;
  return reply;
}

common::Json handleCancelWakeup(ActionRequest& request) {
  std::string room = request.Field("room");
  std::string wakeupID = request.Field("wakeup_id");
  // Scheduling can generate an id, but a cancellation must name an existing call, so here the id
  // is required.
  if (room.empty() || wakeupID.empty()) return Refusal("Room and wakeup_id required");

  CMNDResult result = request.Client().CancelWakeup(room, wakeupID);
  common::Json reply = CMNDReply(result);
  reply["room"] = room;
  reply["wakeup_id"] = wakeupID;
  return reply;
}

common::Json handleSendWelcome(ActionRequest& request) {
  std::string room = request.Field("room");
  std::string guest = request.Field("guest");
  // The guest name is required even when "welcome_text" replaces the greeting, and it is echoed in
  // the reply.
  if (room.empty() || guest.empty()) return Refusal("Room and guest name required");

  // A missing "welcome_text" arrives as "", which selects the standard greeting.
  CMNDResult result = SendWelcome(request.Client(), room, guest, request.Field("welcome_text"));
  common::Json reply = CMNDReply(result);
  reply["room"] = room;
  reply["guest"] = guest;
  return reply;
}

}  // namespace velmaro::cmndsoap
