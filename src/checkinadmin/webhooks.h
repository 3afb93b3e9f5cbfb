#pragma once

#include "checkinadmin/services.h"
#include "common/http_message.h"
#include "common/json.h"

namespace velmaro::checkinadmin {

// POST "/webhook/checkin" with its body object (the route's JSON POST adapter
// answers other methods and bodies): a guest checked in, or a checked-in guest
// changed ("changes" present). Maps the room, sends the gateway a check-out
// and then a check-in, logs one event and answers 200 / 502 / 404 / 400.
common::Response handleWebhookCheckin(const common::Json& payload, Services& services);

// POST "/webhook/checkout": one check-out of the payload's reservation in the
// mapped room, logged. A room the gateway left alone because it holds another
// reservation is still a success (200, "left_alone": true, the event's error
// saying why). Never creates a mapping.
common::Response handleWebhookCheckout(const common::Json& payload, Services& services);

}  // namespace velmaro::checkinadmin
