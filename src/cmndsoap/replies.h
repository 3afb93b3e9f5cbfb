#pragma once

// Readers of what CMND sends: the CAS ticket replies, the SOAP replies of
// every call (the message list among them) and the HTNG documents it posts to
// the receiver, in one place so every match on CMND's bytes follows the same
// rules.

#include <string>
#include <string_view>
#include <vector>

namespace velmaro::cmndsoap {

// One message as listed for a room by CMND's message query.
struct Message {
  std::string MessageID;
  std::string Status;
  std::string Text;
};

// The outcome of one CMND call.
struct [[nodiscard]] CMNDResult {
  bool Success = false;
  int HTTPCode = 0;      // CMND's status; 0 when no reply was received
  std::string Response;  // CMND's whole reply body
  std::string Error;     // the transport's text, or the reply's first <Error> content
  std::vector<Message> Messages;
};

// Judges a received reply: success means a 2xx status and either ":Success"
// in the body or no non-empty <Error> element.
CMNDResult ResultFromReply(long status, std::string body);

// The ticket-granting address that some CAS servers write in the body
// ("Location: ..." to the end of its line, any case) instead of the header;
// empty when there is none. Not trimmed.
std::string TGTLocationInBody(std::string_view body);

// The messages listed in a reply to the message query, in reply order. Each
// unprefixed ProfileMessage start tag with MessageID and, after it, Status
// gives one entry; its Text is the first Text element between the end of that
// tag and the next such tag (or the end of the body), as written, without
// decoding references; empty when there is none.
std::vector<Message> parseMessagesResponse(std::string_view response);

// What CMND's answer to a check-out says about the room.
enum class ProbeOutcome {
  CheckedOut,  // "Success": the room was occupied and is now checked out
  Vacant,      // "not found": CMND held no stay for the room
  Failed,      // anything else, no answer included
};

struct [[nodiscard]] Probe {
  ProbeOutcome outcome = ProbeOutcome::Failed;
  std::string error;  // for Failed: the first <Error> text, else `fallback`
};

// Classifies a check-out answer's body by case-sensitive substring tests, in
// this order: "Success", "not found", else the first non-empty <Error>
// element's text or `fallback`. The HTTP status is not looked at.
Probe ClassifyProbe(std::string_view body, std::string_view fallback);

// The first "HTNG_..." element's name (unprefixed or with an "ns<digits>:"
// prefix), or "unknown".
std::string DetectMessageType(std::string_view body);
// The first EchoToken attribute's value anywhere in the body; empty when none.
std::string DetectEchoToken(std::string_view body);

}  // namespace velmaro::cmndsoap
