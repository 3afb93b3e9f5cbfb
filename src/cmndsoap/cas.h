#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmndsoap/soap.h"
#include "common/error.h"
#include "common/http_client.h"
#include "config/config.h"

namespace velmaro::cmndsoap {

// Limit on each single exchange with CMND (ticket-granting, service ticket,
// SOAP call), covering connection, TLS handshake, request and whole reply.
inline constexpr std::chrono::milliseconds kExchangeTimeout{10'000};

// One message as listed for a room by CMND's message query.
struct Message {
  std::string MessageID;
  std::string Status;
  std::string Text;
};

// The outcome of one CMND call.
struct CMNDResult {
  bool Success = false;
  int HTTPCode = 0;      // CMND's status; 0 when no reply was received
  std::string Response;  // CMND's whole reply body
  std::string Error;     // the transport's text, or the reply's first <Error> content
  std::vector<Message> Messages;
};

// Judges a received reply: success means a 2xx status and either ":Success"
// in the body or no non-empty <Error> element.
CMNDResult ResultFromReply(long status, std::string body);

// The HTTP client settings for CMND: the exchange limit and the configured
// CA file beside the system trust store.
common::ClientOptions CMNDClientOptions(const config::Config& cfg);
// "https://<cmnd_ip>:<cmnd_port>".
std::string CASServerOf(const config::Config& cfg);

// CAS REST ticket client for one CMND server. Owns its HTTP client (and so
// its connection) alone; belongs to the one task that created it.
class CASAuth {
 public:
  CASAuth(std::string username, std::string password, std::string casServer, common::ClientOptions options);

  // The ticket-granting ticket's address; requested once, then kept.
  common::Result<std::string> GetTGT();
  // A fresh single-use service ticket for `serviceURL`.
  common::Result<std::string> GetServiceTicket(const std::string& serviceURL);
  // Posts `soapXML` to the CMND service `service` with a new service ticket.
  // Never fails otherwise: every failure is carried in the result.
  CMNDResult MakeCMNDRequest(std::string_view soapXML, std::string_view service);

  const std::string& CASServer() const { return casServer_; }

 private:
  std::string casServer_;
  std::string username_;
  std::string password_;
  std::string tgt_;
  std::unique_ptr<common::HttpClient> httpClient_;
};

CASAuth NewCASAuth(std::string username, std::string password, std::string casServer, common::ClientOptions options);

// The gateway's HTNG client: stay notifications over one CASAuth.
class CMNDClient {
 public:
  explicit CMNDClient(CASAuth cas) : cas_(std::move(cas)) {}

  // Each renders its document from the values as given and calls
  // "StayNotification"; the check-out takes a fresh echo token and time stamp.
  CMNDResult SendCheckIn(const CheckInData& document);
  CMNDResult SendCheckOut(const std::string& roomID);
  CMNDResult SendRoomMove(const RoomMoveData& document);

  CASAuth& CAS() { return cas_; }

 private:
  CASAuth cas_;
};

// A client for the configured CMND server; an empty username or password is
// replaced by the configured one. `options` defaults to CMNDClientOptions(cfg).
CMNDClient NewCMNDClient(const std::string& username, const std::string& password, const config::Config& cfg);
CMNDClient NewCMNDClient(const std::string& username, const std::string& password, const config::Config& cfg,
                         common::ClientOptions options);

}  // namespace velmaro::cmndsoap
