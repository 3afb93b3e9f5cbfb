/*
 * Carries SOAP documents to a CMND server, each call authorised by a CAS ticket fetched over REST.
 * A CMNDClient method has its document built, and MakeCMNDRequest then asks GetServiceTicket for a
 * ticket, which first needs the address GetTGT obtains by logging in. That address is kept in the
 * CASAuth object, while a service ticket is requested anew for each document. Errors of the login
 * steps travel as Result values until MakeCMNDRequest turns them into a CMNDResult, so callers of
 * the client handle one type.
 */
#include "cmndsoap/cas.h"

#include <string>
#include <utility>

#include "cmndsoap/soap.h"
#include "common/text.h"

#include <fmt/format.h>

namespace velmaro::cmndsoap {
namespace {

constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
constexpr std::string_view kStayNotification = "StayNotification";
constexpr std::string_view kGuestCommunications = "GuestCommunications";
constexpr std::string_view kWakeupScheduling = "WakeupSchedulingManagement";

// A call that got no reply to judge: status 0 and the reason.
CMNDResult unanswered(std::string error) {
  CMNDResult result;
  result.Error = std::move(error);
  return result;
}

}  // namespace

common::ClientOptions CMNDClientOptions(const config::Config& cfg) {
  // The limit applies to each exchange, not to an operation: a client's first call makes three
  // (login, ticket, SOAP) and may take up to 30 seconds, a later one two and 20 seconds.
  return common::ClientOptions{.timeout = kExchangeTimeout, .caFile = cfg.CMNDSoap.CMNDCAFile};
}

// There is no trailing slash, because the paths appended to this value begin with one.
std::string CASServerOf(const config::Config& cfg) {
  return fmt::format("https://{}:{}", cfg.CMNDSoap.CMNDIp, cfg.CMNDSoap.CMNDPort);
}

CASAuth::CASAuth(std::string username, std::string password, std::string casServer, common::ClientOptions options)
    : casServer_(std::move(casServer)),
      username_(std::move(username)),
      password_(std::move(password)),
      httpClient_(std::make_unique<common::HttpClient>(std::move(options))) {}

common::Result<std::string> CASAuth::GetTGT() {
  // Only the end of a successful login sets this field, so after a failed one it is still empty
  // and the next call logs in again.
  if (!tgt_.empty()) return tgt_;

  auto reply = httpClient_->Post(casServer_ + "/cas/v1/tickets", kFormContentType,
                                 common::FormEncode({{"username", username_}, {"password", password_}}));
  if (!reply) return common::Fail("TGT request failed: " + reply.error().message, reply.error().errorKind);
  // A login must answer 201, since CAS creates a resource for the ticket; even a 200 counts as
  // refused here.
  if (reply->status != 201) {
    return common::Fail(fmt::format("TGT request returned {}", reply->status), common::ErrorKind::PeerRefused);
  }

  // The header comes first and the body is searched only when it is missing or empty. Trimming
  // precedes the last check, so a value of nothing but white space also counts as no address.
  std::string location = reply->Header("Location").value_or("");
  if (location.empty()) location = TGTLocationInBody(reply->body);
  location = common::TrimSpace(location);
  if (location.empty()) return common::Fail("no Location header in TGT response", common::ErrorKind::InvalidInput);
  tgt_ = std::move(location);
  return tgt_;
}

common::Result<std::string> CASAuth::GetServiceTicket(const std::string& serviceURL) {
  auto tgt = GetTGT();
  if (!tgt) return std::unexpected(tgt.error());

  // The ticket-granting address is used exactly as CAS gave it.
  auto reply = httpClient_->Post(*tgt, kFormContentType, common::FormEncode({{"service", serviceURL}}));
  if (!reply) {
    return common::Fail("service ticket request failed: " + reply.error().message, reply.error().errorKind);
  }
  // Unlike the login, which creates a resource, this step succeeds with 200.
  if (reply->status != 200) {
    return common::Fail(fmt::format("service ticket request returned {}", reply->status),
                        common::ErrorKind::PeerRefused);
  }
  // The reply body is the ticket itself. It goes straight into a URL query, where a trailing line
  // break would spoil the request.
  return common::TrimSpace(reply->body);
}

CMNDResult CASAuth::MakeCMNDRequest(std::string_view soapXML, std::string_view service) {
  // The same URL is named to CAS and then posted to, because CAS ties a ticket to the service it
  // was issued for; change both uses together.
  std::string serviceURL = fmt::format("{}/SmartInstall/services/{}", casServer_, service);
  auto ticket = GetServiceTicket(serviceURL);
  if (!ticket) return unanswered("Failed to get CAS ticket: " + ticket.error().message);

  // The SOAPAction value is two quote characters, the SOAP 1.1 form of an empty action.
  auto reply = httpClient_->Post(serviceURL + "?ticket=" + *ticket, "text/xml; charset=utf-8", soapXML,
                                 {{"SOAPAction", "\"\""}});
  // No reply to judge (refused, TLS failure, time-out, or cut short): the
  // transport's text with status 0.
  if (!reply) return unanswered(reply.error().message);
  // Replies with an HTTP error status come here too; judging them is left to ResultFromReply.
  return ResultFromReply(reply->status, std::move(reply->body));
}

CASAuth NewCASAuth(std::string username, std::string password, std::string casServer, common::ClientOptions options) {
  return CASAuth(std::move(username), std::move(password), std::move(casServer), std::move(options));
}

CMNDResult CMNDClient::SendCheckIn(const CheckInData& document) {
  return cas_.MakeCMNDRequest(RenderCheckIn(document), kStayNotification);
}

CMNDResult CMNDClient::SendCheckOut(const std::string& roomID) {
  return cas_.MakeCMNDRequest(BuildCheckOutXML(roomID), kStayNotification);
}

CMNDResult CMNDClient::SendRoomMove(const RoomMoveData& document) {
  return cas_.MakeCMNDRequest(RenderRoomMove(document), kStayNotification);
}

CMNDResult CMNDClient::SendGuestMessage(const std::string& roomID, const std::string& messageText,
                                        const std::string& messageID) {
  return cas_.MakeCMNDRequest(BuildMessageXML(roomID, messageText, messageID), kGuestCommunications);
}

CMNDResult CMNDClient::UpdateMessageStatus(const std::string& messageID, const std::string& status) {
  return cas_.MakeCMNDRequest(BuildUpdateMessageXML(messageID, status), kGuestCommunications);
}

CMNDResult CMNDClient::GetMessages(const std::string& roomID) {
  CMNDResult result = cas_.MakeCMNDRequest(BuildGetMessagesXML(roomID), kGuestCommunications);
  if (result.Success && !result.Response.empty()) result.Messages = parseMessagesResponse(result.Response);
  return result;
}

CMNDResult CMNDClient::ScheduleWakeup(const std::string& roomID, const std::string& wakeupTime, int64_t totalDays,
                                      const std::string& wakeupID) {
  return cas_.MakeCMNDRequest(BuildWakeupXML(roomID, wakeupTime, totalDays, "Add", wakeupID), kWakeupScheduling);
}

CMNDResult CMNDClient::CancelWakeup(const std::string& roomID, const std::string& wakeupID) {
  // The builder wants a time and a day count for either action, so a cancellation fills them in
  // itself; the wake-up call is named by its room and id.
  return cas_.MakeCMNDRequest(BuildWakeupXML(roomID, nowTimestamp(), 1, "Delete", wakeupID), kWakeupScheduling);
}

CMNDClient NewCMNDClient(const std::string& username, const std::string& password, const config::Config& cfg) {
  return NewCMNDClient(username, password, cfg, CMNDClientOptions(cfg));
}

CMNDClient NewCMNDClient(const std::string& username, const std::string& password, const config::Config& cfg,
                         common::ClientOptions options) {
  // Each credential falls back separately: a username given without a password is paired with the
  // configured password.
  return CMNDClient(NewCASAuth(username.empty() ? cfg.CMNDSoap.CMNDUsername : username,
                               password.empty() ? cfg.CMNDSoap.CMNDPassword : password, CASServerOf(cfg),
                               std::move(options)));
}

}  // namespace velmaro::cmndsoap
