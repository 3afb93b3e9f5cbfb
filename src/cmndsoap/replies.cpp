#include "cmndsoap/replies.h"

#include <cstddef>
#include <utility>

#include <re2/re2.h>

namespace velmaro::cmndsoap {
namespace {

// CMND's bodies are matched byte by byte: Latin-1 mode makes every byte one
// character, so bodies that are not valid UTF-8 still match as written.
RE2::Options byteOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// The dot stops at a line break, so the capture is the rest of the line.
const RE2& locationInBody() {
  static const RE2 re(R"((?i)Location:\s*(.+))", byteOptions());
  return re;
}

// The first Error element, written exactly so (no prefix, no attributes);
// its content stops at a line break.
const RE2& errorElement() {
  static const RE2 re(R"(<Error>(.*?)</Error>)", byteOptions());
  return re;
}

// A ProfileMessage start tag carrying MessageID and, later in the same tag,
// Status. A prefixed element does not match.
const RE2& profileMessageTag() {
  static const RE2 re(R"re(<ProfileMessage[^>]*MessageID="([^"]*)"[^>]*Status="([^"]*)"[^>]*>)re", byteOptions());
  return re;
}

// A Text element, with or without a prefix; the capture is its content.
const RE2& textElement() {
  static const RE2 re(R"re(<[^:]*:?Text[^>]*>([^<]*)</[^:]*:?Text>)re", byteOptions());
  return re;
}

bool isWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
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

std::string TGTLocationInBody(std::string_view body) {
  std::string location;
  RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), locationInBody(), &location);
  return location;
}

std::vector<Message> parseMessagesResponse(std::string_view response) {
  struct Tag {
    std::size_t begin, end;
    Message message;
  };
  std::vector<Tag> tags;
  const RE2& tag = profileMessageTag();
  re2::StringPiece body(response.data(), response.size());
  re2::StringPiece groups[3];
  std::size_t pos = 0;
  // Matches left to right without overlap; a match is never empty.
  while (pos < body.size() && tag.Match(body, pos, body.size(), RE2::UNANCHORED, groups, 3)) {
    std::size_t begin = static_cast<std::size_t>(groups[0].data() - body.data());
    std::size_t end = begin + groups[0].size();
    tags.push_back({begin, end, Message{std::string(groups[1]), std::string(groups[2]), ""}});
    pos = end;
  }

  std::vector<Message> messages;
  messages.reserve(tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) {
    // A message's text is looked for only in its own part of the reply.
    std::size_t partEnd = i + 1 < tags.size() ? tags[i + 1].begin : body.size();
    re2::StringPiece text[2];
    if (textElement().Match(body, tags[i].end, partEnd, RE2::UNANCHORED, text, 2)) {
      tags[i].message.Text = std::string(text[1]);
    }
    messages.push_back(std::move(tags[i].message));
  }
  return messages;
}

Probe ClassifyProbe(std::string_view body, std::string_view fallback) {
  if (body.find("Success") != std::string_view::npos) return {ProbeOutcome::CheckedOut, ""};
  if (body.find("not found") != std::string_view::npos) return {ProbeOutcome::Vacant, ""};
  std::string error;
  RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), errorElement(), &error);
  // An empty Error element carries no reason, as for the action API.
  if (error.empty()) error = fallback;
  return {ProbeOutcome::Failed, std::move(error)};
}

// The receiver reads these two from every document CMND posts, so they are
// plain scans rather than regular expressions; each reads what
// <(?:ns\d+:)?(HTNG_\w+) and EchoToken="([^"]*)" would, in one linear pass.
std::string DetectMessageType(std::string_view body) {
  constexpr std::string_view kPrefix = "HTNG_";
  // Each "HTNG_" in turn, looking back for the '<' (and "ns<digits>:") that
  // must open it. Those bytes cannot hold an "HTNG_", so the first name found
  // so is the one of the first '<' that opens one.
  for (std::size_t at = body.find(kPrefix); at != std::string_view::npos; at = body.find(kPrefix, at + 1)) {
    std::size_t end = at + kPrefix.size();
    while (end < body.size() && isWordByte(body[end])) ++end;
    if (end == at + kPrefix.size() || at == 0) continue;
    bool opened = body[at - 1] == '<';
    if (!opened && body[at - 1] == ':') {
      std::size_t digit = at - 1;
      while (digit > 0 && body[digit - 1] >= '0' && body[digit - 1] <= '9') --digit;
      opened = digit < at - 1 && digit >= 3 && body.substr(digit - 3, 3) == "<ns";
    }
    if (opened) return std::string(body.substr(at, end - at));
  }
  return "unknown";
}

// Any attribute whose name ends in EchoToken, on any element: the first one.
// A later one could only close with a quote that would close the first.
std::string DetectEchoToken(std::string_view body) {
  constexpr std::string_view kAttribute = "EchoToken=\"";
  const std::size_t start = body.find(kAttribute);
  if (start == std::string_view::npos) return "";
  const std::size_t from = start + kAttribute.size();
  const std::size_t end = body.find('"', from);
  if (end == std::string_view::npos) return "";
  return std::string(body.substr(from, end - from));
}

}  // namespace velmaro::cmndsoap
