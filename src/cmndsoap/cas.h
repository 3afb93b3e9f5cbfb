#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cmndsoap/replies.h"
#include "cmndsoap/soap.h"
#include "common/error.h"
#include "common/http_client.h"
#include "config/config.h"

namespace velmaro::cmndsoap {

// Limit on each single exchange with CMND (ticket-granting, service ticket,
// SOAP call), covering connection, TLS handshake, request and whole reply.
inline constexpr std::chrono::milliseconds kExchangeTimeout{10'000};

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
  [[nodiscard]] common::Result<std::string> GetTGT();
  // A fresh single-use service ticket for `serviceURL`.
  [[nodiscard]] common::Result<std::string> GetServiceTicket(const std::string& serviceURL);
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

// The gateway's HTNG client: every CMND operation over one CASAuth.
class CMNDClient {
 public:
  explicit CMNDClient(CASAuth cas) : cas_(std::move(cas)) {}

  // Stays ("StayNotification"). Each renders its document from the values as
  // given; the check-out takes a fresh echo token and time stamp.
  CMNDResult SendCheckIn(const CheckInData& document);
  CMNDResult SendCheckOut(const std::string& roomID);
  CMNDResult SendRoomMove(const RoomMoveData& document);

  // Messages and wake-up calls ("GuestCommunications",
  // "WakeupSchedulingManagement"): each document takes a fresh echo token and
  // time stamp.
  //
  // Puts a message with the status "New" on the room's TV. (Not named
  // SendMessage: <windows.h> makes that name a macro.)
  CMNDResult SendGuestMessage(const std::string& roomID, const std::string& messageText, const std::string& messageID);
  // Changes a message's status; the document names no room.
  CMNDResult UpdateMessageStatus(const std::string& messageID, const std::string& status);
  // Lists the room's messages: `Messages` is filled only when the call
  // succeeded and the reply has a body.
  CMNDResult GetMessages(const std::string& roomID);
  // Wake-up call with Action "Add".
  CMNDResult ScheduleWakeup(const std::string& roomID, const std::string& wakeupTime, int64_t totalDays,
                            const std::string& wakeupID);
  // Wake-up call with Action "Delete", the current local time and one day.
  CMNDResult CancelWakeup(const std::string& roomID, const std::string& wakeupID);

 private:
  CASAuth cas_;
};

// A client for the configured CMND server; an empty username or password is
// replaced by the configured one. `options` defaults to CMNDClientOptions(cfg).
CMNDClient NewCMNDClient(const std::string& username, const std::string& password, const config::Config& cfg);
CMNDClient NewCMNDClient(const std::string& username, const std::string& password, const config::Config& cfg,
                         common::ClientOptions options);

}  // namespace velmaro::cmndsoap
