// The JSON readers every request body, peer reply, data file and the
// configuration go through, with their depth limit; and the writer, whose
// output must always read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "common/route_wrappers.h"

using namespace velmaro::common;

namespace {

// Nesting of a parsed value, counted as the depth limit counts it.
int depthOf(const Json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& inner : value) deepest = std::max(deepest, depthOf(inner));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = ParseJSON(text);
  if (parsed) {
    if (depthOf(*parsed) > kMaxJSONDepth) std::abort();
    // What this system writes it must be able to read again.
    const std::string written = WriteJSON(*parsed);
    if (!ParseJSON(written)) std::abort();
    (void)WriteJSON(*parsed, 2);
    (void)JSONReply(*parsed);
    (void)RenderValue(*parsed);
    (void)GetString(*parsed, "a");
    (void)GetBool(*parsed, "a", false);
    (void)GetFloat(*parsed, "a", 0);
  }
  if (auto stored = ParseJSON(text, kMaxStoredJSONDepth); stored && depthOf(*stored) > kMaxStoredJSONDepth) {
    std::abort();
  }
  // Whatever reads whole reads first too.
  auto first = ParseFirstJSON(text);
  if (parsed && !first) std::abort();

  auto ordered = ParseOrderedJSON(text);
  if (ordered.has_value() != parsed.has_value()) std::abort();
  if (ordered) (void)WriteJSON(*ordered);

  (void)ReadJSONObject(text, JSONBodyRule::FirstValue);
  (void)ReadJSONObject(text, JSONBodyRule::WholeText);
  (void)TextPosition(text, size / 2);
  (void)TextPosition(text, size);
  return 0;
}
