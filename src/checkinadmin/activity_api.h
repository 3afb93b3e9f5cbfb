#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "checkinadmin/services.h"
#include "common/http_message.h"
#include "common/json.h"

namespace velmaro::checkinadmin {

inline constexpr int64_t kDefaultActivityLimit = 50;
// Bound on the clean-up span (100 years), far beyond any real retention: a
// "days" such as 1e300 must neither overflow the conversion to a whole number
// nor push the cut-off outside the clock's range (about 292 years).
inline constexpr int64_t kMaxCleanupDays = 36'500;

// "limit" query value: a decimal whole number with an optional sign; absent,
// empty, malformed, out of range or below 1 gives kDefaultActivityLimit.
int64_t ParseActivityLimit(const std::optional<std::string>& value);

// GET "/api/activity"?limit&status&room: {"events": [...], "count"}.
common::Response handleGetActivity(const common::Request& request, Services& services);
common::Response handleGetActivityEvent(const std::string& id, Services& services);
// POST "/api/activity/<id>/retry": resends a failed check-in and updates the
// same event; answers the action reply.
common::Response handleRetryActivity(const std::string& id, Services& services);
common::Response handleGetStatistics(const common::Request& request, Services& services);
// POST "/api/activity/cleanup" with optional {"days": number}.
common::Response handleCleanupActivity(const common::Request& request, Services& services);
// POST "/api/manual/checkin" and "/api/manual/checkout" with their body
// objects (behind the JSON POST adapter): bypass the mapping to test the chain
// to a TV.
common::Response handleManualCheckin(const common::Json& body, Services& services);
common::Response handleManualCheckout(const common::Json& body, Services& services);

}  // namespace velmaro::checkinadmin
