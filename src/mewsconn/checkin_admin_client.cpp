/*
 * Turns a guest record into a JSON body and posts it to the check-in admin, once for each call.
 * The two trigger functions differ only in their payload, log texts and path; both go through one
 * routine that serializes, posts, logs and maps the reply to an outcome. Nothing is kept between
 * calls and nothing is repeated here, so sending a failed forward again is left to the caller.
 */
#include "mewsconn/checkin_admin_client.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "contracts/stay.h"

namespace velmaro::mewsconn {
namespace {

using common::Json;

// Maps empty text to nullopt, so the payload can tell an unknown name part from a given one.
std::optional<std::string> knownText(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// Holds views only, so the texts must outlive the call; the callers pass string literals, which
// do.
struct ForwardTexts {
  std::string_view kind;       // "checkin" / "checkout"
  std::string_view capital;    // "Check-in" / "Check-out"
  std::string_view lowerDash;  // "check-in" / "check-out"
  std::string_view path;
};

ForwardOutcome forward(const config::Config& cfg, common::HttpClient& client, const ForwardTexts& t,
                       const Json& payload, const std::string& room) {
  std::string body;
  try {
    // An exception while writing the JSON ends as Failed before anything is posted.
    body = common::WriteJSON(payload);
  } catch (const std::exception& e) {
    common::Logf("[mewsconn] Failed to marshal {} payload: {}", t.kind, e.what());
    return ForwardOutcome::Failed;
  }
  auto reply = client.Post(cfg.MewsconnCheckinAdminURL + std::string(t.path), "application/json", body,
                           {{"X-API-Key", cfg.MewsconnCheckinAdminAPIKey}});
  if (!reply) {
    if (reply.error().kind == common::TransportFailure::BadRequest) {
      common::Logf("[mewsconn] Failed to create {} request: {}", t.kind, reply.error().message);
    } else {
      common::Logf("[mewsconn] Failed to forward {} to CMND admin: {}", t.lowerDash, reply.error().message);
    }
    return ForwardOutcome::Failed;
  }
  // The check-in admin answers in JSON: a 200 with any other body (a proxy's
  // or a portal's page) did not come from it, and nothing was relayed.
  if (reply->status == 200 && common::ParseJSON(reply->body).value_or(Json()).is_object()) {
    common::Logf("[mewsconn] {} forwarded successfully for room {}", t.capital, room);
    return ForwardOutcome::Delivered;
  }
  common::Logf("[mewsconn] {} forward failed: {} - {}", t.capital, reply->status, reply->body);
  // A 200 with a wrong body also gets here and counts as Failed; 404 alone gives Refused.
  return reply->status == 404 ? ForwardOutcome::Refused : ForwardOutcome::Failed;
}

}  // namespace

Json CheckinPayload(const guestInfo& guest) {
  contracts::Stay stay;
  stay.MewsRoom = guest.RoomNumber;
  stay.GuestName = guest.GuestName;
  stay.FirstName = knownText(guest.FirstName);
  stay.LastName = knownText(guest.LastName);
  stay.ReservationID = guest.ReservationID;
  // The hotel's date wins when set. Otherwise the stamp is cut, so "2030-01-02T23:30:00Z" gives
  // "2030-01-02"; a stamp under ten characters gives an empty date.
  stay.CheckinDate = !guest.CheckinDate.empty()       ? guest.CheckinDate
                     : guest.CheckedInAt.size() >= 10 ? guest.CheckedInAt.substr(0, 10)
                                                      : std::string();
  stay.CheckoutDate = guest.CheckoutDate;
  stay.Language = guest.Language;
  stay.Sex = guest.Sex;
  stay.Birthday = guest.Birthday;
  stay.Changes = guest.Changes;
  return Json(stay);
}

Json CheckoutPayload(const guestInfo& guest) {
  // Filled by position: the room must come first, then the reservation.
  return Json(contracts::StayCheckout{guest.RoomNumber, guest.ReservationID});
}

common::ClientOptions ForwardClientOptions() { return common::ClientOptions{.timeout = kForwardTimeout, .caFile = ""}; }

ForwardOutcome triggerGuestServices(const config::Config& cfg, common::HttpClient& client, const guestInfo& guest) {
  common::Logf("[mewsconn] Triggering guest services for {}", guest.GuestName);
  return forward(cfg, client, {"checkin", "Check-in", "check-in", "/webhook/checkin"}, CheckinPayload(guest),
                 guest.RoomNumber);
}

ForwardOutcome triggerGuestCheckout(const config::Config& cfg, common::HttpClient& client, const guestInfo& guest) {
  common::Logf("[mewsconn] Triggering guest checkout for room {}", guest.RoomNumber);
  return forward(cfg, client, {"checkout", "Check-out", "check-out", "/webhook/checkout"}, CheckoutPayload(guest),
                 guest.RoomNumber);
}

}  // namespace velmaro::mewsconn
