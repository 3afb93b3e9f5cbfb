#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmaro::sim {

// A stand-in for the CMND server over HTTPS: CAS REST tickets under
// "/cas/v1/tickets" and the HTNG SOAP services under "/SmartInstall/services/".
// Scriptable from tests, and run for demos by the velmaro-sim program.
class CMNDSimulator {
 public:
  struct Options {
    std::string username = "admin";
    std::string password = "secret";
    // Server certificate and key (PEM). Defaults: the test fixtures for
    // 127.0.0.1/localhost, issued by the test CA.
    std::string certFile;
    std::string keyFile;
  };

  enum class Fault {
    None,
    Status500,          // every exchange answers 500
    Slow,               // every exchange answers after `delay`
    EmptyBody,          // SOAP answers 200 with an empty body
    WrongHostCert,      // presents a certificate that names another host
    RefuseConnections,  // stops listening (the port refuses connections)
    Garbage,            // every exchange answers 200 with a body that is neither CAS nor SOAP
    RateLimited,        // every exchange answers 429 with "Retry-After: 1"
  };

  // How the ticket-granting step answers.
  enum class TGTMode {
    LocationHeader,  // 201 with a Location header (the usual form)
    LocationInBody,  // 201 without the header, "Location: <url>" in the body
    Redirect,        // 302 to somewhere else
  };

  CMNDSimulator();
  explicit CMNDSimulator(Options options);
  ~CMNDSimulator();

  // Listens on host:port over TLS (port 0 picks one) and serves on a thread.
  [[nodiscard]] common::Result<void> Start(const std::string& host = "127.0.0.1", uint16_t port = 0);
  void Stop();
  uint16_t Port() const;
  // PEM file of the authority that issued the simulator's certificate.
  static std::string TestCAFile();

  void SetFault(Fault fault, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void SetTGTMode(TGTMode mode);

  // Makes every SOAP call whose ticket is valid answer with this status and
  // body instead of acting on its document (a SOAP fault, a proxy's error
  // page, ...); nullopt restores the normal answers.
  struct Answer {
    int status = 200;
    std::string body;
  };
  void SetSoapAnswer(std::optional<Answer> answer);
  // A SOAP 1.1 fault envelope with this faultstring (no HTNG Error element).
  static std::string SoapFault(std::string_view faultString);

  // Room occupancy as the simulated CMND holds it. Setting a room occupied
  // keeps its stay, or gives it an empty one.
  void SetOccupied(const std::string& room, bool occupied);
  bool IsOccupied(const std::string& room) const;
  // Every occupied room, in byte order.
  std::set<std::string> OccupiedRooms() const;

  // What an occupied room's TV shows: the stay of the last check-in, as its
  // document gave it. A room move carries its document's guest, language and
  // reservation into the new room, with the dates of the stay it moves.
  struct TVStay {
    std::string guest{};  // GivenName, unescaped
    std::string language{};
    std::string reservation{};  // the reservation's UniqueID (Type 14)
    std::string checkinDate{};
    std::string checkoutDate{};
    bool operator==(const TVStay&) const = default;
  };
  std::optional<TVStay> Shows(const std::string& room) const;
  // Every occupied room's stay, by room.
  std::map<std::string, TVStay> TVs() const;

  // Guest messages as "GuestCommunications" keeps them per room: a new
  // message is added with its status and text (unescaped), a status change
  // updates it ("Deleted" removes it), and the message query lists them.
  struct GuestMessage {
    std::string id;
    std::string status;
    std::string text;
    bool operator==(const GuestMessage&) const = default;
  };
  std::vector<GuestMessage> Messages(const std::string& room) const;
  void AddMessage(const std::string& room, GuestMessage message);

  // Wake-up calls as "WakeupSchedulingManagement" keeps them: Add stores (or
  // replaces) the call under its id, Delete removes it.
  struct Wakeup {
    std::string room;
    std::string time;
    std::string totalDays;
    bool operator==(const Wakeup&) const = default;
  };
  std::map<std::string, Wakeup> Wakeups() const;

  struct Document {
    std::string service;  // "StayNotification", ...
    std::string body;     // the XML document as received
    std::string message;  // its message element, e.g. "HTNG_HotelCheckInNotifRQ"
    std::string room;     // first Room RoomID in it, unescaped; empty when none
    std::string detail;   // what it asked for beyond the room, e.g. a message's text; may be empty
  };
  // Documents received by the SOAP services, oldest first.
  std::vector<Document> Documents() const;
  void ClearDocuments();
  // Called (outside the simulator's lock) for every document received.
  void SetDocumentObserver(std::function<void(const Document&)> observer);
  int TGTRequests() const;
  int ServiceTicketRequests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmaro::sim
