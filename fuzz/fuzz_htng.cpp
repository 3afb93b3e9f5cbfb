// What the HTNG receiver reads from a posted document (its type and echo
// token) and the acknowledgement it builds from them: the token goes back
// escaped, so a sender cannot put markup into the reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmndsoap/replies.h"
#include "cmndsoap/soap.h"
#include "common/xml.h"

#include <re2/re2.h>

using namespace velmaro::cmndsoap;

namespace {

// The receiver's scans read what these expressions would match.
std::string matchOrNot(std::string_view body, const RE2& re, std::string none) {
  std::string found;
  if (!RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), re, &found)) return none;
  return found;
}

RE2::Options latin1() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static const RE2 kType(R"re(<(?:ns\d+:)?(HTNG_\w+))re", latin1());
  static const RE2 kToken(R"re(EchoToken="([^"]*)")re", latin1());
  const std::string type = DetectMessageType(body);
  if (type != matchOrNot(body, kType, "unknown")) std::abort();
  if (DetectEchoToken(body) != matchOrNot(body, kToken, "")) std::abort();
  if (type != "unknown" && !type.starts_with("HTNG_")) std::abort();
  const std::string token = DetectEchoToken(body);
  if (token.find('"') != std::string::npos) std::abort();

  const HTNGReplyData reply{.EchoToken = token, .Timestamp = "2024-01-01T00:00:00"};
  const std::string document =
      type == "HTNG_HotelRoomStatusSearchRQ" ? RenderHTNGRoomStatusSearchResponse(reply) : RenderHTNGResponse(reply);
  // The reply's own token is the first one in it, exactly as escaped.
  if (DetectEchoToken(document) != velmaro::common::EscapeXML(token)) std::abort();
  return 0;
}
