#include "cmndsoap/room_status.h"

namespace velmaro::cmndsoap {

// The overview and probing actions are not offered yet: every request gets
// the action API's refusal, in the same envelope.
common::Response handleRoomStatus(const common::Request& /*request*/, const config::Config& /*cfg*/,
                                  RoomStateStore& /*store*/) {
  common::Response response =
      common::Response::JSON(200, common::Json{{"success", false}, {"error", "Invalid action"}});
  response.SetHeader("Access-Control-Allow-Origin", "*");
  return response;
}

}  // namespace velmaro::cmndsoap
