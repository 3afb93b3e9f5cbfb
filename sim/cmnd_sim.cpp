/*
 * Plays a CMND server in memory, from ticket login to SOAP services. A client posts its
 * credentials for a TGT, trades that for a service ticket bound to one service URL, and presents
 * the ticket once together with an HTNG document. The document is picked apart with regular
 * expressions, recorded, applied to the rooms, messages or wake-up calls, and answered in a SOAP
 * envelope. Impl holds this state behind one mutex, which request handlers and the public methods
 * share. Faults either change the answer to a request or, through SetFault, the listener and its
 * certificate.
 */
#include "cmnd_sim.h"

#include <condition_variable>
#include <set>
#include <thread>
#include <utility>

#include "common/http_client.h"
#include "common/http_server.h"
#include "common/log.h"
#include "common/random.h"
#include "common/xml.h"
#include "tls_serving.h"

#include <fmt/format.h>
#include <re2/re2.h>

#ifndef VELMARO_FIXTURES_DIR
#error "VELMARO_FIXTURES_DIR must name the folder with the test TLS material"
#endif

namespace velmaro::sim {

namespace {

using common::Request;
using common::Response;

constexpr std::string_view kTGTPath = "/cas/v1/tickets";
// The closing slash matters: handleService takes everything after this prefix as the service name.
constexpr std::string_view kServicesPath = "/SmartInstall/services/";

// Fields of an application/x-www-form-urlencoded body; the first value wins.
std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    // Cuts one pair off the front per round; the last pair has no ampersand and empties body,
    // which ends the loop. From "a=1&b&a=2" come a = "1" and b = "", as emplace ignores the second
    // a.
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key = common::PercentDecode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : common::PercentDecode(pair.substr(eq + 1), true);
    fields.emplace(std::move(key), std::move(value));
  }
  return fields;
}

// Works in one pass and does not look again at what it has written, so "&amp;lt;" becomes "&lt;"
// and not "<". An ampersand that starts none of the listed entities is copied as it stands.
std::string UnescapeXML(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&#34;", '"'}, {"&#39;", '\''},
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (auto [entity, c] : kEntities) {
        if (text.substr(i).starts_with(entity)) {
          out += c;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// What the simulated CMND reads from an HTNG document: its message element
// and the RoomID attributes of its Room elements, in document order.
struct ParsedDocument {
  // Without its namespace prefix; empty when the body holds no HTNG element, in which case
  // AnswerElement falls back to a general name.
  std::string message;
  std::string echoToken;
  // A room move needs the order: the first entry is the room left, the second the room entered.
  std::vector<std::string> rooms;
  // Guest messages: the first ProfileMessage's attributes and Text content.
  std::string messageID, messageStatus, messageText;
  // Tells an empty Text element from a missing one, which messageText alone cannot do.
  bool hasText = false;
  // Wake-up calls: WakeupID's ID and WakeupInfo's attributes.
  std::string wakeupID, wakeupTime, totalDays, wakeupAction;
  // Check-ins and moves: the stay the document describes.
  CMNDSimulator::TVStay stay;
};

// The value of attribute `name` in the attribute text of one start tag.
std::string Attribute(const std::string& attributes, std::string_view name) {
  // The name must follow whitespace or the start of the text, so asking for ID does not find the
  // end of MessageID. It goes into the pattern as it is and must therefore hold no regex
  // characters. A missing attribute leaves value empty.
  RE2 re(fmt::format(R"re((?:^|\s){}="([^"]*)")re", name));
  std::string value;
  RE2::PartialMatch(attributes, re, &value);
  return UnescapeXML(value);
}

// Each part is searched for on its own, under whatever namespace prefix, and a part that is not
// found leaves its field empty. Nothing is rejected here; the apply methods decide which fields a
// message needs.
ParsedDocument ParseDocument(std::string_view body) {
  static const RE2 kMessage(R"re(<(?:[\w.-]+:)?(HTNG_\w+)[\s>/])re");
  static const RE2 kEcho(R"re(<(?:[\w.-]+:)?HTNG_\w+[^>]*\sEchoToken="([^"]*)")re");
  // The whitespace after Room keeps longer element names that begin with Room from matching, and
  // [^>] keeps the search for RoomID inside the one tag.
  static const RE2 kRoom(R"re(<(?:[\w.-]+:)?Room\s[^>]*?\bRoomID="([^"]*)")re");
  static const RE2 kProfileMessage(R"re(<(?:[\w.-]+:)?ProfileMessage(\s[^>]*)>)re");
  static const RE2 kText(R"re(<(?:[\w.-]+:)?Text(?:\s[^>]*)?>([^<]*)</)re");
  static const RE2 kWakeupID(R"re(<(?:[\w.-]+:)?WakeupID(\s[^>]*)>)re");
  static const RE2 kWakeupInfo(R"re(<(?:[\w.-]+:)?WakeupInfo(\s[^>]*)>)re");
  static const RE2 kGivenName(R"re(<(?:[\w.-]+:)?GivenName>([^<]*)</)re");
  static const RE2 kCustomer(R"re(<(?:[\w.-]+:)?Customer(\s[^>]*)>)re");
  // Only a UniqueID with Type 14 counts, so identifiers of other types in the same document are
  // passed over. The capture may take in the slash of a self-closing tag, which Attribute ignores.
  static const RE2 kReservation(R"re(<(?:[\w.-]+:)?UniqueID(\s[^>]*\bType="14"[^>]*)/?>)re");
  static const RE2 kTimeSpan(R"re(<(?:[\w.-]+:)?TimeSpan(\s[^>]*)/?>)re");
  ParsedDocument doc;
  RE2::PartialMatch(body, kMessage, &doc.message);
  RE2::PartialMatch(body, kEcho, &doc.echoToken);
  // FindAndConsume moves this view past each match, which is how the loop collects the rooms in
  // order; body itself stays whole for the searches that follow.
  re2::StringPiece input(body.data(), body.size());
  std::string room;
  while (RE2::FindAndConsume(&input, kRoom, &room)) doc.rooms.push_back(UnescapeXML(room));
  std::string attributes;
  if (RE2::PartialMatch(body, kProfileMessage, &attributes)) {
    doc.messageID = Attribute(attributes, "MessageID");
    doc.messageStatus = Attribute(attributes, "Status");
  }
  std::string text;
  // An element with nothing in it still matches, so hasText is true while text stays empty.
  doc.hasText = RE2::PartialMatch(body, kText, &text);
  doc.messageText = UnescapeXML(text);
  if (RE2::PartialMatch(body, kWakeupID, &attributes)) doc.wakeupID = Attribute(attributes, "ID");
  if (RE2::PartialMatch(body, kWakeupInfo, &attributes)) {
    doc.wakeupTime = Attribute(attributes, "WakeupTime");
    doc.totalDays = Attribute(attributes, "TotalDays");
    doc.wakeupAction = Attribute(attributes, "Action");
  }
  std::string given;
  if (RE2::PartialMatch(body, kGivenName, &given)) doc.stay.guest = UnescapeXML(given);
  if (RE2::PartialMatch(body, kCustomer, &attributes)) doc.stay.language = Attribute(attributes, "Language");
  if (RE2::PartialMatch(body, kReservation, &attributes)) doc.stay.reservation = Attribute(attributes, "ID");
  if (RE2::PartialMatch(body, kTimeSpan, &attributes)) {
    doc.stay.checkinDate = Attribute(attributes, "Start");
    doc.stay.checkoutDate = Attribute(attributes, "End");
  }
  return doc;
}

// One line for the demo's log: line breaks shown as \n.
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A line feed becomes two visible characters and a carriage return is dropped, so a CRLF break
    // shows as a single \n.
    if (c == '\n') {
      out += "\\n";
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

// The answer element for a request element: ..._NotifRQ -> ..._NotifRS.
std::string AnswerElement(std::string_view message) {
  // Only the last letter changes, Q to S. A name that does not end in RQ is returned as it is.
  std::string name = message.empty() ? std::string("HTNG_Response") : std::string(message);
  if (name.ends_with("RQ")) name.back() = 'S';
  return name;
}

// The content goes in as markup without escaping, so callers must escape the texts they build it
// from.
std::string SoapEnvelope(const ParsedDocument& doc, std::string_view content) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<soap:Body><ns2:{0} xmlns:ns2=\"http://htng.org/2011B\" EchoToken=\"{1}\" Version=\"2.0\">{2}</ns2:{0}>"
      "</soap:Body></soap:Envelope>",
      AnswerElement(doc.message), common::EscapeXML(doc.echoToken), content);
}

std::string SoapSuccess(const ParsedDocument& doc) { return SoapEnvelope(doc, "<ns2:Success/>"); }

// A refusal at this level still travels with HTTP status 200 when it goes out through SoapReply;
// the client has to look for the Errors element in the body.
std::string SoapError(const ParsedDocument& doc, std::string_view text) {
  return SoapEnvelope(
      doc, fmt::format("<Errors xmlns=\"http://htng.org/2011B\"><Error>{}</Error></Errors>", common::EscapeXML(text)));
}

Response SoapReply(std::string body) { return Response::Text(200, std::move(body), "text/xml; charset=utf-8"); }

}  // namespace

// The mutex mu guards the fields from interrupt down to ticketSeq. The options are set in the
// constructor, before serving can start, and are read without it. Methods ending in Locked expect
// the caller to hold mu; newTicket and currentTLS lock it themselves and must be called without
// it.
struct CMNDSimulator::Impl {
  Options options;

  mutable std::mutex mu;
  std::condition_variable wake;  // interrupts Slow answers
  bool interrupt = false;
  Fault fault = Fault::None;
  std::chrono::milliseconds delay{0};
  TGTMode tgtMode = TGTMode::LocationHeader;
  std::map<std::string, CMNDSimulator::TVStay> stays;         // occupied rooms
  std::map<std::string, std::vector<GuestMessage>> messages;  // room -> messages, oldest first
  std::map<std::string, Wakeup> wakeups;                      // wake-up id -> call
  // While this is set, service documents are recorded and observed but change no room, message or
  // wake-up call.
  std::optional<Answer> soapAnswer;
  std::vector<Document> documents;
  std::function<void(const Document&)> observer;
  // Only the presence of a key is tested; the stored value is not read.
  std::map<std::string, bool> tgts;  // TGT id -> exists
  struct ServiceTicket {
    // The full URL the client named when asking, compared exactly when the ticket is presented.
    std::string service;
    bool used = false;
  };
  std::map<std::string, ServiceTicket> serviceTickets;
  int tgtRequests = 0;
  int stRequests = 0;
  // Shared by both kinds of ticket, so a first TGT numbered 1 is followed by a service ticket
  // numbered 2.
  int ticketSeq = 0;

  // Prefers the Host header, so ticket locations carry the name the client itself used.
  // handleService builds the expected service URL from it too, so the client must use the same
  // host and port in the service it names and in the call.
  std::string baseURL(const Request& request) const {
    auto hostHeader = request.Header("Host");
    if (hostHeader && !hostHeader->empty()) return "https://" + *hostHeader;
    return "https://" + JoinHostPort(serving.Host(), serving.Port());
  }

  // The number keeps tickets distinct even when no random text can be had: the results are then
  // TGT-1-0, ST-2-0 and so on.
  std::string newTicket(std::string_view kind) {
    auto random = common::RandomHex(16);
    int n;
    {
      std::lock_guard lock(mu);
      n = ++ticketSeq;
    }
    return fmt::format("{}-{}-{}", kind, n, random ? *random : std::string("0"));
  }

  // Copies the fault once, so a request is answered under the fault it started with even if
  // SetFault runs meanwhile. Faults answered here come before the method and path checks and so
  // hit any request; EmptyBody is left to handleService, and the certificate and connection faults
  // to SetFault.
  Response handle(const Request& request) {
    Fault current;
    std::chrono::milliseconds wait;
    {
      std::lock_guard lock(mu);
      current = fault;
      wait = delay;
    }
    if (current == Fault::Slow) {
      std::unique_lock lock(mu);
      // Waiting releases mu, so other requests and the public methods go on working. It ends after
      // the delay or once interrupt is set, and the request is then handled in the ordinary way.
      wake.wait_for(lock, wait, [&] { return interrupt; });
    }
    if (current == Fault::Status500) return Response::Text(500, "Internal Server Error\n");
    if (current == Fault::Garbage) return Response::Text(200, "<html><body>Gateway portal</body></html>", "text/html");
    if (current == Fault::RateLimited) {
      Response r = Response::Text(429, "Too Many Requests\n");
      r.SetHeader("Retry-After", "1");
      return r;
    }
    if (request.method != "POST") return Response::Text(405, "Method Not Allowed\n");

    if (request.path == kTGTPath) return handleTGT(request);
    // The added slash lets through only paths below the ticket path, which handleServiceTicket
    // relies on when it cuts out the TGT.
    if (request.path.starts_with(std::string(kTGTPath) + "/")) return handleServiceTicket(request);
    if (request.path.starts_with(kServicesPath)) return handleService(request, current);
    return Response::NotFound();
  }

  Response handleTGT(const Request& request) {
    auto form = ParseForm(request.body);
    TGTMode mode;
    {
      std::lock_guard lock(mu);
      // Counted before the credentials are looked at, so refused logins are included.
      ++tgtRequests;
      mode = tgtMode;
    }
    // Indexing gives an empty string for a field the form lacks, so a missing name or password is
    // compared as empty.
    if (form["username"] != options.username || form["password"] != options.password) {
      return Response::Text(401, "Authentication failed\n");
    }
    std::string base = baseURL(request);
    // Needs correct credentials too, but creates no TGT: the client gets a login page address
    // instead of a ticket.
    if (mode == TGTMode::Redirect) {
      Response r = Response::Text(302, "");
      r.SetHeader("Location", base + "/cas/login");
      return r;
    }
    std::string tgt = newTicket("TGT");
    {
      std::lock_guard lock(mu);
      tgts[tgt] = true;
    }
    // The last path segment is the TGT, and the whole address is what the client posts to for
    // service tickets.
    std::string location = fmt::format("{}{}/{}", base, kTGTPath, tgt);
    // Same status and same ticket as the default mode, but the address appears only in the HTML
    // text and no Location header is set.
    if (mode == TGTMode::LocationInBody) {
      return Response::Text(201,
                            fmt::format("<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n"
                                        "<html><head><title>201 Created</title></head><body>\n"
                                        "<h1>TGT Created</h1>\n"
                                        "Location: {}\n"
                                        "</body></html>\n",
                                        location),
                            "text/html;charset=UTF-8");
    }
    Response r = Response::Text(201, "", "text/html;charset=UTF-8");
    r.SetHeader("Location", location);
    return r;
  }

  // The TGT is looked up and not used up, so one login can yield many service tickets. The count
  // rises before the lookup and includes requests with an unknown TGT.
  Response handleServiceTicket(const Request& request) {
    std::string tgt = request.path.substr(kTGTPath.size() + 1);
    auto form = ParseForm(request.body);
    {
      std::lock_guard lock(mu);
      ++stRequests;
      if (!tgts.contains(tgt)) return Response::Text(404, "TGT does not exist\n");
    }
    auto service = form.find("service");
    if (service == form.end() || service->second.empty()) return Response::Text(400, "Missing service\n");
    // Called between the two locked blocks because newTicket takes mu itself and a std::mutex
    // cannot be locked twice by one thread.
    std::string st = newTicket("ST");
    {
      std::lock_guard lock(mu);
      serviceTickets[st] = ServiceTicket{service->second, false};
    }
    return Response::Text(200, st);
  }

  Response handleService(const Request& request, Fault current) {
    auto ticket = request.Query("ticket");
    if (!ticket || ticket->empty()) return Response::Text(401, "Missing service ticket\n");
    std::string serviceName = request.path.substr(kServicesPath.size());
    // Built from the path alone, so the ticket parameter plays no part in the comparison with the
    // service the ticket was issued for.
    std::string serviceURL = baseURL(request) + request.path;
    {
      std::lock_guard lock(mu);
      auto it = serviceTickets.find(*ticket);
      // A ticket is spent by its first presentation, whatever the outcome.
      if (it == serviceTickets.end() || it->second.used) return Response::Text(403, "Invalid service ticket\n");
      // Marked before the service is compared, so a ticket shown to the wrong service is spent as
      // well and the client must fetch a new one.
      it->second.used = true;
      if (it->second.service != serviceURL) return Response::Text(403, "Service ticket issued for another service\n");
    }

    ParsedDocument doc = ParseDocument(request.body);
    Document record{serviceName, request.body, doc.message, doc.rooms.empty() ? "" : doc.rooms.front(),
                    Detail(serviceName, doc)};
    std::string answer;
    std::optional<Answer> scripted;
    std::function<void(const Document&)> notify;
    {
      // Recording and applying share one lock, so the order of the documents is the order in which
      // they changed the state.
      std::lock_guard lock(mu);
      documents.push_back(record);
      notify = observer;
      scripted = soapAnswer;
      if (!scripted) answer = applyLocked(serviceName, doc);
    }
    // The observer runs on a copy and after mu is released, so it may call the simulator's own
    // methods without locking itself out.
    if (notify) notify(record);
    // A scripted answer wins over EmptyBody, as it is checked first.
    if (scripted) return Response::Text(scripted->status, scripted->body, "text/xml; charset=utf-8");
    // The document has been applied by now: the client gets an empty 200 although the room,
    // message or wake-up call did change.
    if (current == Fault::EmptyBody) return Response::Text(200, "", "text/xml; charset=utf-8");
    return SoapReply(std::move(answer));
  }

  // A room marks a new message and is logged with its text; without one the document is a status
  // change and is logged with the new status. Other documents get an empty detail.
  static std::string Detail(const std::string& service, const ParsedDocument& doc) {
    if (service == "GuestCommunications" && doc.message == "HTNG_ProfileMessageStatusNotifRQ") {
      if (doc.rooms.empty()) return fmt::format("message {} -> {}", doc.messageID, doc.messageStatus);
      return fmt::format("message {} \"{}\"", doc.messageID, OneLine(doc.messageText));
    }
    if (service == "WakeupSchedulingManagement") {
      return fmt::format("wakeup {} {} at {} for {} day(s)", doc.wakeupAction, doc.wakeupID, doc.wakeupTime,
                         doc.totalDays);
    }
    return "";
  }

  // Guest messages: a new one, a status change (no room), or the query.
  std::string applyGuestCommunicationsLocked(const ParsedDocument& doc) {
    std::string room = doc.rooms.empty() ? "" : doc.rooms.front();
    if (doc.message == "HTNG_ProfileMessageRQ") {
      if (room.empty()) return SoapError(doc, "Room missing");
      std::string list;
      // Indexing creates an empty list for a room without messages, so the query answers with an
      // empty ProfileMessages element and not an error.
      for (const GuestMessage& m : messages[room]) {
        list += fmt::format(
            "<ProfileMessage MessageID=\"{}\" Status=\"{}\"><ota:Text "
            "Language=\"en-us\">{}</ota:Text></ProfileMessage>",
            common::EscapeXML(m.id), common::EscapeXML(m.status), common::EscapeXML(m.text));
      }
      return SoapEnvelope(doc,
                          "<ns2:Success/><ProfileMessages xmlns=\"http://htng.org/2011B\" "
                          "xmlns:ota=\"http://www.opentravel.org/OTA/2003/05\">" +
                              list + "</ProfileMessages>");
    }
    if (doc.message != "HTNG_ProfileMessageStatusNotifRQ") return SoapSuccess(doc);
    if (doc.messageID.empty()) return SoapError(doc, "MessageID missing");
    if (!room.empty()) {
      if (!doc.hasText) return SoapError(doc, "Message text missing");
      // Appended without looking for the same id, so sending a message twice leaves two entries.
      messages[room].push_back({doc.messageID, doc.messageStatus, doc.messageText});
      return SoapSuccess(doc);
    }
    // A status change names no room, so the rooms are searched in key order and only the first
    // message with the id is changed. Returning straight after erase matters, because the iterator
    // is no longer valid then.
    for (auto& [_, list] : messages) {
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->id != doc.messageID) continue;
        if (doc.messageStatus == "Deleted") {
          list.erase(it);
        } else {
          it->status = doc.messageStatus;
        }
        return SoapSuccess(doc);
      }
    }
    return SoapError(doc, fmt::format("Message {} not found", doc.messageID));
  }

  // Add stores the call under its id and replaces an earlier one, even one for another room.
  // Delete must name the room the call was stored with, or it is answered as not found.
  std::string applyWakeupLocked(const ParsedDocument& doc) {
    if (doc.wakeupID.empty() || doc.rooms.empty()) return SoapError(doc, "WakeupID and Room required");
    if (doc.wakeupAction == "Add") {
      wakeups[doc.wakeupID] = Wakeup{doc.rooms.front(), doc.wakeupTime, doc.totalDays};
      return SoapSuccess(doc);
    }
    if (doc.wakeupAction == "Delete") {
      auto it = wakeups.find(doc.wakeupID);
      if (it == wakeups.end() || it->second.room != doc.rooms.front()) {
        return SoapError(doc, fmt::format("Wakeup {} not found", doc.wakeupID));
      }
      wakeups.erase(it);
      return SoapSuccess(doc);
    }
    return SoapError(doc, fmt::format("Unknown wakeup action {}", doc.wakeupAction));
  }

  // Applies a stay notification to the room occupancy; returns the answer.
  std::string applyLocked(const std::string& service, const ParsedDocument& doc) {
    // Services other than these three, and stay messages of unknown kinds, are answered with
    // success and change nothing.
    if (service == "GuestCommunications") return applyGuestCommunicationsLocked(doc);
    if (service == "WakeupSchedulingManagement") return applyWakeupLocked(doc);
    if (service != "StayNotification") return SoapSuccess(doc);
    std::string room = doc.rooms.empty() ? "" : doc.rooms.front();
    if (doc.message == "HTNG_HotelCheckInNotifRQ") {
      if (stays.contains(room)) return SoapError(doc, fmt::format("Room {} is occupied", room));
      stays[room] = doc.stay;
      return SoapSuccess(doc);
    }
    if (doc.message == "HTNG_HotelCheckOutNotifRQ") {
      if (!stays.contains(room)) return SoapError(doc, fmt::format("Room {} not found", room));
      stays.erase(room);
      return SoapSuccess(doc);
    }
    if (doc.message == "HTNG_HotelRoomMoveNotifRQ") {
      // The guest, language and reservation come from the move document, while the dates come from
      // the old stay if there is one. A source room without a stay is no error, and a stay already
      // in the destination is replaced.
      if (doc.rooms.size() < 2) return SoapError(doc, "Destination room missing");
      CMNDSimulator::TVStay moved = doc.stay;
      if (auto old = stays.find(doc.rooms[0]); old != stays.end()) {
        moved.checkinDate = old->second.checkinDate;
        moved.checkoutDate = old->second.checkoutDate;
        // Erasing comes before the new entry is written; the other way round, a move from a room
        // to itself would end with the room empty.
        stays.erase(old);
      }
      stays[doc.rooms[1]] = std::move(moved);
      return SoapSuccess(doc);
    }
    return SoapSuccess(doc);
  }

  common::TLSFiles defaultTLS() const { return {options.certFile, options.keyFile}; }
  static common::TLSFiles wrongHostTLS() { return {FixturePath("wrong-host.pem"), FixturePath("wrong-host.key")}; }

  // The certificate for the current fault.
  common::TLSFiles currentTLS() const {
    // Reads the fault under mu, so callers must have let go of it first.
    std::lock_guard lock(mu);
    return fault == Fault::WrongHostCert ? wrongHostTLS() : defaultTLS();
  }

  // Slow answers wait until a stop.
  void onListening(bool listening) {
    {
      std::lock_guard lock(mu);
      interrupt = !listening;
    }
    if (!listening) wake.notify_all();
  }

  // Declared last: stopped before the state its handler reads goes away.
  SimServing serving{"cmnd-sim", [this](const Request& request) { return handle(request); },
                     [this](bool listening) { onListening(listening); }};
};

CMNDSimulator::CMNDSimulator() : CMNDSimulator(Options{}) {}

CMNDSimulator::CMNDSimulator(Options options) : impl_(std::make_unique<Impl>()) {
  // Only empty paths are filled in, so a caller may supply one file and keep the test default for
  // the other. This has to come before the move into impl_.
  if (options.certFile.empty()) options.certFile = FixturePath("server.pem");
  if (options.keyFile.empty()) options.keyFile = FixturePath("server.key");
  impl_->options = std::move(options);
}

CMNDSimulator::~CMNDSimulator() { Stop(); }

common::Result<void> CMNDSimulator::Start(const std::string& host, uint16_t port) {
  // The serving hold is taken first and mu after it, inside currentTLS. SetFault keeps the same
  // order; reversing it in one place could leave two threads waiting for each other.
  const auto held = impl_->serving.Hold();
  return impl_->serving.Start(held, host, port, impl_->currentTLS());
}

void CMNDSimulator::Stop() {
  const auto held = impl_->serving.Hold();
  impl_->serving.Stop(held);
}

uint16_t CMNDSimulator::Port() const { return impl_->serving.Port(); }

std::string CMNDSimulator::TestCAFile() { return FixturePath("ca.pem"); }

// Stores the fault for the request handlers first, then changes the listener if the fault needs
// it. Faults that only alter answers need no more than the stored value.
void CMNDSimulator::SetFault(Fault fault, std::chrono::milliseconds delay) {
  auto& d = *impl_;
  const auto held = d.serving.Hold();
  Fault previous;
  {
    std::lock_guard stateLock(d.mu);
    previous = d.fault;
    d.fault = fault;
    d.delay = delay;
  }
  d.wake.notify_all();
  // Setting the same fault again still updates the delay. Before a start only the value is kept,
  // and Start picks the certificate from it.
  if (fault == previous || !d.serving.Started(held)) return;
  if (fault == Fault::RefuseConnections) {
    d.serving.Pause(held);
    return;
  }
  // Resume is given the certificate for the new fault, so going straight from RefuseConnections to
  // WrongHostCert needs no separate reload.
  if (previous == Fault::RefuseConnections) {
    // Listen again on the same port, as a restarted CMND would.
    if (auto r = d.serving.Resume(held, d.currentTLS()); !r) common::Logf("cmnd-sim: {}", r.error().message);
    return;
  }
  // The certificate differs only for WrongHostCert, so a reload is needed just on entering or
  // leaving that fault.
  if (d.serving.Listening(held) && (fault == Fault::WrongHostCert || previous == Fault::WrongHostCert)) {
    if (auto r = d.serving.ReloadTLS(held, d.currentTLS()); !r) common::Logf("cmnd-sim: {}", r.error().message);
  }
}

void CMNDSimulator::SetTGTMode(TGTMode mode) {
  std::lock_guard lock(impl_->mu);
  impl_->tgtMode = mode;
}

void CMNDSimulator::SetOccupied(const std::string& room, bool occupied) {
  std::lock_guard lock(impl_->mu);
  if (occupied) {
    // Leaves an existing stay untouched, and gives a newly occupied room a stay with no guest
    // details.
    impl_->stays.try_emplace(room);
  } else {
    impl_->stays.erase(room);
  }
}

bool CMNDSimulator::IsOccupied(const std::string& room) const {
  std::lock_guard lock(impl_->mu);
  return impl_->stays.contains(room);
}

std::set<std::string> CMNDSimulator::OccupiedRooms() const {
  std::lock_guard lock(impl_->mu);
  std::set<std::string> rooms;
  // The map yields its keys in sorted order, so the end is the right hint and each insertion is
  // cheap.
  for (const auto& [room, stay] : impl_->stays) rooms.insert(rooms.end(), room);
  return rooms;
}

// No value means the room is free; an occupied room set through SetOccupied may return a stay with
// empty fields.
std::optional<CMNDSimulator::TVStay> CMNDSimulator::Shows(const std::string& room) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->stays.find(room);
  if (it == impl_->stays.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, CMNDSimulator::TVStay> CMNDSimulator::TVs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stays;
}

// Passing no value brings back the simulated answers. Ticket requests are not affected by a
// scripted one.
void CMNDSimulator::SetSoapAnswer(std::optional<Answer> answer) {
  std::lock_guard lock(impl_->mu);
  impl_->soapAnswer = std::move(answer);
}

// Builds only the body text and touches no state; it can serve as the body of an Answer for
// SetSoapAnswer.
std::string CMNDSimulator::SoapFault(std::string_view faultString) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><soap:Fault>"
      "<faultcode>soap:Server</faultcode><faultstring>{}</faultstring></soap:Fault></soap:Body></soap:Envelope>",
      common::EscapeXML(faultString));
}

std::vector<CMNDSimulator::GuestMessage> CMNDSimulator::Messages(const std::string& room) const {
  std::lock_guard lock(impl_->mu);
  // Uses find because the map is const here; an unknown room gives an empty list, just like a room
  // whose messages were deleted.
  auto it = impl_->messages.find(room);
  return it == impl_->messages.end() ? std::vector<GuestMessage>{} : it->second;
}

// Puts the message straight into the room's list: no document is recorded and the observer is not
// called.
void CMNDSimulator::AddMessage(const std::string& room, GuestMessage message) {
  std::lock_guard lock(impl_->mu);
  impl_->messages[room].push_back(std::move(message));
}

std::map<std::string, CMNDSimulator::Wakeup> CMNDSimulator::Wakeups() const {
  std::lock_guard lock(impl_->mu);
  return impl_->wakeups;
}

std::vector<CMNDSimulator::Document> CMNDSimulator::Documents() const {
  std::lock_guard lock(impl_->mu);
  return impl_->documents;
}

// Clears only the record; stays, messages, wake-up calls, tickets and request counts remain.
void CMNDSimulator::ClearDocuments() {
  std::lock_guard lock(impl_->mu);
  impl_->documents.clear();
}

// A request that has already copied the previous observer may still call it after this returns, so
// what that observer refers to must outlive such requests.
void CMNDSimulator::SetDocumentObserver(std::function<void(const Document&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->observer = std::move(observer);
}

// Requests that a fault answered before handleTGT was reached are not in this count.
int CMNDSimulator::TGTRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tgtRequests;
}

int CMNDSimulator::ServiceTicketRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stRequests;
}

}  // namespace velmaro::sim
