#include "cmndsoap/guest_services.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "cmndsoap/soap.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace velmaro::cmndsoap {
namespace {

constexpr std::string_view kGuestCommunications = "GuestCommunications";
constexpr std::string_view kWakeupScheduling = "WakeupSchedulingManagement";

// CMND's replies are matched byte by byte (Latin-1 makes every byte one
// character), so a reply that is not valid UTF-8 still matches as written.
RE2::Options byteOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// A ProfileMessage start tag carrying MessageID and, later in the same tag,
// Status. A prefixed element does not match.
const RE2& profileMessageTag() {
  static const RE2 re(R"re(<ProfileMessage[^>]*MessageID="([^"]*)"[^>]*Status="([^"]*)"[^>]*>)re", byteOptions());
  return re;
}

// A Text element, with or without a prefix; the capture is its content.
const RE2& textElement() {
  static const RE2 re(R"re(<[^:]*:?Text[^>]*>([^<]*)</[^:]*:?Text>)re", byteOptions());
  return re;
}

const RE2& wakeupWithSeconds() {
  static const RE2 re(R"re((\d{4})-(\d{2})-(\d{2})T(\d{1,2}):(\d{2}):(\d{2})(?:[.,]\d+)?)re");
  return re;
}

const RE2& wakeupWithMinutes() {
  static const RE2 re(R"re((\d{4})-(\d{2})-(\d{2}) (\d{1,2}):(\d{2}))re");
  return re;
}

bool validDateTime(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  return date.ok() && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

common::Json refusal(std::string_view error) { return {{"success", false}, {"error", error}}; }

// A generated id: the prefix and the current Unix nanoseconds in hex.
std::string stampedID(std::string_view prefix) { return std::string(prefix) + genEchoToken(); }

common::Json messagesJSON(const std::vector<Message>& messages) {
  // Key order of a message ("message_id", "status", "text") is also byte order.
  common::Json list = common::Json::array();
  for (const Message& m : messages) {
    list.push_back({{"message_id", m.MessageID}, {"status", m.Status}, {"text", m.Text}});
  }
  return list;
}

}  // namespace

CMNDResult SendMessage(CMNDClient& client, const std::string& roomID, const std::string& messageText,
                       const std::string& messageID) {
  return client.CAS().MakeCMNDRequest(BuildMessageXML(roomID, messageText, messageID), kGuestCommunications);
}

CMNDResult UpdateMessageStatus(CMNDClient& client, const std::string& messageID, const std::string& status) {
  return client.CAS().MakeCMNDRequest(BuildUpdateMessageXML(messageID, status), kGuestCommunications);
}

CMNDResult GetMessages(CMNDClient& client, const std::string& roomID) {
  CMNDResult result = client.CAS().MakeCMNDRequest(BuildGetMessagesXML(roomID), kGuestCommunications);
  if (result.Success && !result.Response.empty()) result.Messages = parseMessagesResponse(result.Response);
  return result;
}

CMNDResult ScheduleWakeup(CMNDClient& client, const std::string& roomID, const std::string& wakeupTime,
                          int64_t totalDays, const std::string& wakeupID) {
  return client.CAS().MakeCMNDRequest(BuildWakeupXML(roomID, wakeupTime, totalDays, "Add", wakeupID),
                                      kWakeupScheduling);
}

CMNDResult CancelWakeup(CMNDClient& client, const std::string& roomID, const std::string& wakeupID) {
  return client.CAS().MakeCMNDRequest(BuildWakeupXML(roomID, nowTimestamp(), 1, "Delete", wakeupID), kWakeupScheduling);
}

std::string WelcomeText(const std::string& guestName, const std::string& welcomeText) {
  if (!welcomeText.empty()) return welcomeText;
  return fmt::format("Welcome, {}!\n\nWe hope you enjoy your stay.", guestName);
}

CMNDResult SendWelcome(CMNDClient& client, const std::string& roomID, const std::string& guestName,
                       const std::string& welcomeText) {
  return SendMessage(client, roomID, WelcomeText(guestName, welcomeText), stampedID("WELCOME_"));
}

std::vector<Message> parseMessagesResponse(std::string_view response) {
  struct Tag {
    std::size_t begin, end;
    Message message;
  };
  std::vector<Tag> tags;
  const RE2& tag = profileMessageTag();
  re2::StringPiece body(response.data(), response.size());
  re2::StringPiece groups[3];
  std::size_t pos = 0;
  // Matches left to right without overlap; a match is never empty.
  while (pos < body.size() && tag.Match(body, pos, body.size(), RE2::UNANCHORED, groups, 3)) {
    std::size_t begin = static_cast<std::size_t>(groups[0].data() - body.data());
    std::size_t end = begin + groups[0].size();
    tags.push_back({begin, end, Message{std::string(groups[1]), std::string(groups[2]), ""}});
    pos = end;
  }

  std::vector<Message> messages;
  messages.reserve(tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) {
    // A message's text is looked for only in its own part of the reply.
    std::size_t partEnd = i + 1 < tags.size() ? tags[i + 1].begin : body.size();
    re2::StringPiece text[2];
    if (textElement().Match(body, tags[i].end, partEnd, RE2::UNANCHORED, text, 2)) {
      tags[i].message.Text = std::string(text[1]);
    }
    messages.push_back(std::move(tags[i].message));
  }
  return messages;
}

std::optional<std::string> NormalizeWakeupTime(std::string_view value) {
  re2::StringPiece input(value.data(), value.size());
  int year = 0, hour = 0, minute = 0, second = 0;
  unsigned month = 0, day = 0;
  if (RE2::FullMatch(input, wakeupWithSeconds(), &year, &month, &day, &hour, &minute, &second)) {
    if (!validDateTime(year, month, day, hour, minute, second)) return std::nullopt;
    return std::string(value);
  }
  if (RE2::FullMatch(input, wakeupWithMinutes(), &year, &month, &day, &hour, &minute)) {
    if (!validDateTime(year, month, day, hour, minute, 0)) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:00", year, month, day, hour, minute);
  }
  return std::nullopt;
}

int64_t TotalDaysOf(const common::Json& body) {
  if (!body.is_object()) return 1;
  auto it = body.find("total_days");
  if (it == body.end()) return 1;
  if (it->is_number_unsigned()) {
    uint64_t days = it->get<uint64_t>();
    return days > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(days);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    // Out of range a conversion would be undefined: the value saturates.
    double days = std::trunc(it->get<double>());
    if (days >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (days <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(days);
  }
  return 1;
}

common::Json handleMessage(ActionRequest& request) {
  std::string room = request.Field("room");
  std::string message = request.Field("message");
  if (room.empty() || message.empty()) return refusal("Room and message required");

  // The generated id is not returned: staff find it again through the list.
  CMNDResult result = SendMessage(request.Client(), room, message, stampedID("MSG_"));
  common::Json reply = CMNDReply(result);
  reply["room"] = room;
  return reply;
}

common::Json handleGetMessages(ActionRequest& request) {
  std::string room = request.Field("room");
  if (room.empty()) return refusal("Room number required");

  CMNDResult result = GetMessages(request.Client(), room);
  common::Json reply = CMNDReply(result);
  reply["room"] = room;
  reply["messages"] = messagesJSON(result.Messages);
  return reply;
}

common::Json handleUpdateMessage(ActionRequest& request) {
  std::string messageID = request.Field("message_id");
  if (messageID.empty()) return refusal("Message ID required");
  std::string status = common::NonEmpty(request.Field("status"), "Viewed");
  if (status != "New" && status != "Viewed" && status != "Deleted") {
    return refusal("Invalid status. Use: New, Viewed, or Deleted");
  }

  CMNDResult result = UpdateMessageStatus(request.Client(), messageID, status);
  common::Json reply = CMNDReply(result);
  reply["message_id"] = messageID;
  reply["status"] = status;
  return reply;
}

common::Json handleScheduleWakeup(ActionRequest& request) {
  std::string room = request.Field("room");
  std::string wakeupTime = request.Field("wakeup_time");
  if (room.empty() || wakeupTime.empty()) return refusal("Room and wakeup_time required");
  int64_t totalDays = TotalDaysOf(request.body);
  std::string wakeupID = common::NonEmpty(request.Field("wakeup_id"), stampedID("WAKE_"));
  std::optional<std::string> sent = NormalizeWakeupTime(wakeupTime);
  if (!sent) return refusal("Invalid datetime format. Use: YYYY-MM-DDTHH:MM:SS or YYYY-MM-DD HH:MM");

  CMNDResult result = ScheduleWakeup(request.Client(), room, *sent, totalDays, wakeupID);
  common::Json reply = CMNDReply(result);
  reply["room"] = room;
  reply["wakeup_time"] = *sent;
  reply["total_days"] = totalDays;
  return reply;
}

common::Json handleCancelWakeup(ActionRequest& request) {
  std::string room = request.Field("room");
  std::string wakeupID = request.Field("wakeup_id");
  if (room.empty() || wakeupID.empty()) return refusal("Room and wakeup_id required");

  CMNDResult result = CancelWakeup(request.Client(), room, wakeupID);
  common::Json reply = CMNDReply(result);
  reply["room"] = room;
  reply["wakeup_id"] = wakeupID;
  return reply;
}

common::Json handleSendWelcome(ActionRequest& request) {
  std::string room = request.Field("room");
  std::string guest = request.Field("guest");
  if (room.empty() || guest.empty()) return refusal("Room and guest name required");

  CMNDResult result = SendWelcome(request.Client(), room, guest, request.Field("welcome_text"));
  common::Json reply = CMNDReply(result);
  reply["room"] = room;
  reply["guest"] = guest;
  return reply;
}

}  // namespace velmaro::cmndsoap
