#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmndsoap/action.h"
#include "cmndsoap/cas.h"
#include "common/json.h"

namespace velmaro::cmndsoap {

// Staff talking to a room's TV through CMND: messages, their status,
// wake-up calls and the welcome message, each one CMND call over the request's
// client (CMNDClient). None of them touches the room state store.

// A guest message with id "WELCOME_%x" and WelcomeText(guestName, welcomeText).
CMNDResult SendWelcome(CMNDClient& client, const std::string& roomID, const std::string& guestName,
                       const std::string& welcomeText);

// `welcomeText` when it is not empty (used whole, no name inserted), else the
// greeting "Welcome, <name>!", an empty line and "We hope you enjoy your stay.".
std::string WelcomeText(const std::string& guestName, const std::string& welcomeText);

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
