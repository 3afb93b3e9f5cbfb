#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmndsoap/cas.h"
#include "cmndsoap/handlers.h"
#include "common/json.h"

namespace velmaro::cmndsoap {

// Staff talking to a room's TV through CMND: messages, their status,
// wake-up calls and the welcome message. Each call builds its document with a
// fresh echo token and time stamp and makes one CMND call over the client's
// CAS login. None of them touches the room state store.

// Puts a message with the status "New" on the room's TV ("GuestCommunications").
CMNDResult SendMessage(CMNDClient& client, const std::string& roomID, const std::string& messageText,
                       const std::string& messageID);
// Changes a message's status; the document names no room.
CMNDResult UpdateMessageStatus(CMNDClient& client, const std::string& messageID, const std::string& status);
// Lists the room's messages: `Messages` is filled only when the call succeeded
// and the reply has a body.
CMNDResult GetMessages(CMNDClient& client, const std::string& roomID);
// Wake-up call with Action "Add" ("WakeupSchedulingManagement").
CMNDResult ScheduleWakeup(CMNDClient& client, const std::string& roomID, const std::string& wakeupTime,
                          int64_t totalDays, const std::string& wakeupID);
// Wake-up call with Action "Delete", the current local time and one day.
CMNDResult CancelWakeup(CMNDClient& client, const std::string& roomID, const std::string& wakeupID);
// A guest message with id "WELCOME_%x" and WelcomeText(guestName, welcomeText).
CMNDResult SendWelcome(CMNDClient& client, const std::string& roomID, const std::string& guestName,
                       const std::string& welcomeText);

// `welcomeText` when it is not empty (used whole, no name inserted), else the
// greeting "Welcome, <name>!", an empty line and "We hope you enjoy your stay.".
std::string WelcomeText(const std::string& guestName, const std::string& welcomeText);

// The messages listed in a reply to the message query, in reply order. Each
// unprefixed ProfileMessage start tag with MessageID and, after it, Status
// gives one entry; its Text is the first Text element between the end of that
// tag and the next such tag (or the end of the body), as written, without
// decoding references; empty when there is none.
std::vector<Message> parseMessagesResponse(std::string_view response);

// A wake-up time as CMND gets it, or nullopt when the value has neither form:
// "YYYY-MM-DDTHH:MM:SS" (a fraction of a second may follow) passes unchanged,
// "YYYY-MM-DD HH:MM" becomes "YYYY-MM-DDTHH:MM:00". The hour may have one or
// two digits, every other field its fixed width; the date must exist; no zone.
std::optional<std::string> NormalizeWakeupTime(std::string_view value);

// "total_days" of a request: a JSON number's integer part, truncated toward
// zero (saturated at the 64-bit range); anything else, or no value, gives 1.
int64_t TotalDaysOf(const common::Json& body);

// The six actions of the action API; each replies with "success" false and
// "error" alone when a required key is missing, without calling CMND.
common::Json handleMessage(ActionRequest& request);
common::Json handleGetMessages(ActionRequest& request);
common::Json handleUpdateMessage(ActionRequest& request);
common::Json handleScheduleWakeup(ActionRequest& request);
common::Json handleCancelWakeup(ActionRequest& request);
common::Json handleSendWelcome(ActionRequest& request);

}  // namespace velmaro::cmndsoap
