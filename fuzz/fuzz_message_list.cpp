// The reader of CMND's answer to the message query (a room's TV messages).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmndsoap/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const auto& message : velmaro::cmndsoap::parseMessagesResponse(body)) {
    // Every field is a piece of the reply as written.
    for (const auto* field : {&message.MessageID, &message.Status, &message.Text}) {
      if (field->size() > size || (!field->empty() && body.find(*field) == std::string_view::npos)) std::abort();
    }
  }
  return 0;
}
