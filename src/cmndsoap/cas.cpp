#include "cmndsoap/cas.h"

#include <string>
#include <utility>

#include "cmndsoap/soap.h"
#include "common/text.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace velmaro::cmndsoap {
namespace {

constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

// CMND's replies are matched byte by byte: Latin-1 mode makes every byte one
// character, so bodies that are not valid UTF-8 still match as written.
RE2::Options byteOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// Some CAS servers put the ticket-granting address in the body instead of the
// header. The dot stops at a line break, so the capture is the rest of the line.
const RE2& locationInBody() {
  static const RE2 re(R"((?i)Location:\s*(.+))", byteOptions());
  return re;
}

// The first Error element, written exactly so (no prefix, no attributes).
const RE2& errorElement() {
  static const RE2 re(R"(<Error>(.*?)</Error>)", byteOptions());
  return re;
}

}  // namespace

CMNDResult ResultFromReply(long status, std::string body) {
  CMNDResult result;
  result.HTTPCode = static_cast<int>(status);
  result.Response = std::move(body);
  RE2::PartialMatch(result.Response, errorElement(), &result.Error);
  bool soapSuccess = result.Response.find(":Success") != std::string::npos;
  result.Success = status >= 200 && status <= 299 && (soapSuccess || result.Error.empty());
  return result;
}

common::ClientOptions CMNDClientOptions(const config::Config& cfg) {
  return common::ClientOptions{.timeout = kExchangeTimeout, .caFile = cfg.CMNDSoap.CMNDCAFile};
}

std::string CASServerOf(const config::Config& cfg) {
  return fmt::format("https://{}:{}", cfg.CMNDSoap.CMNDIp, cfg.CMNDSoap.CMNDPort);
}

CASAuth::CASAuth(std::string username, std::string password, std::string casServer, common::ClientOptions options)
    : casServer_(std::move(casServer)),
      username_(std::move(username)),
      password_(std::move(password)),
      httpClient_(std::make_unique<common::HttpClient>(std::move(options))) {}

common::Result<std::string> CASAuth::GetTGT() {
  if (!tgt_.empty()) return tgt_;

  auto reply = httpClient_->Post(casServer_ + "/cas/v1/tickets", kFormContentType,
                                 common::FormEncode({{"username", username_}, {"password", password_}}));
  if (!reply) return common::Fail("TGT request failed: " + reply.error().message);
  if (reply->status != 201) return common::Fail(fmt::format("TGT request returned {}", reply->status));

  std::string location = reply->Header("Location").value_or("");
  if (location.empty()) RE2::PartialMatch(reply->body, locationInBody(), &location);
  location = common::TrimSpace(location);
  if (location.empty()) return common::Fail("no Location header in TGT response");
  tgt_ = std::move(location);
  return tgt_;
}

common::Result<std::string> CASAuth::GetServiceTicket(const std::string& serviceURL) {
  auto tgt = GetTGT();
  if (!tgt) return std::unexpected(tgt.error());

  // The ticket-granting address is used exactly as CAS gave it.
  auto reply = httpClient_->Post(*tgt, kFormContentType, common::FormEncode({{"service", serviceURL}}));
  if (!reply) return common::Fail("service ticket request failed: " + reply.error().message);
  if (reply->status != 200) return common::Fail(fmt::format("service ticket request returned {}", reply->status));
  return common::TrimSpace(reply->body);
}

CMNDResult CASAuth::MakeCMNDRequest(std::string_view soapXML, std::string_view service) {
  std::string serviceURL = fmt::format("{}/SmartInstall/services/{}", casServer_, service);
  auto ticket = GetServiceTicket(serviceURL);
  if (!ticket) return CMNDResult{.Error = "Failed to get CAS ticket: " + ticket.error().message};

  auto reply = httpClient_->Post(serviceURL + "?ticket=" + *ticket, "text/xml; charset=utf-8", soapXML,
                                 {{"SOAPAction", "\"\""}});
  // No reply to judge (refused, TLS failure, time-out, or cut short): the
  // transport's text with status 0.
  if (!reply) return CMNDResult{.Error = reply.error().message};
  return ResultFromReply(reply->status, std::move(reply->body));
}

CASAuth NewCASAuth(std::string username, std::string password, std::string casServer, common::ClientOptions options) {
  return CASAuth(std::move(username), std::move(password), std::move(casServer), std::move(options));
}

CMNDResult CMNDClient::SendCheckIn(const CheckInData& document) {
  return cas_.MakeCMNDRequest(RenderCheckIn(document), "StayNotification");
}

CMNDResult CMNDClient::SendCheckOut(const std::string& roomID) {
  return cas_.MakeCMNDRequest(BuildCheckOutXML(roomID), "StayNotification");
}

CMNDResult CMNDClient::SendRoomMove(const RoomMoveData& document) {
  return cas_.MakeCMNDRequest(RenderRoomMove(document), "StayNotification");
}

CMNDClient NewCMNDClient(const std::string& username, const std::string& password, const config::Config& cfg) {
  return NewCMNDClient(username, password, cfg, CMNDClientOptions(cfg));
}

CMNDClient NewCMNDClient(const std::string& username, const std::string& password, const config::Config& cfg,
                         common::ClientOptions options) {
  return CMNDClient(NewCASAuth(username.empty() ? cfg.CMNDSoap.CMNDUsername : username,
                               password.empty() ? cfg.CMNDSoap.CMNDPassword : password, CASServerOf(cfg),
                               std::move(options)));
}

}  // namespace velmaro::cmndsoap
