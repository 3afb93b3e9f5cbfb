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

using namespace velmaro::cmndsoap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string type = DetectMessageType(body);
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
