/*
 * Takes a configured address apart in two steps: SplitHostPort only cuts the text and leaves the
 * port unchecked, and ParsePort turns a port text into a number.
 */
#include "common/host_port.h"

#include <charconv>
#include <system_error>

namespace velmaro::common {

Result<HostPort> SplitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    // The size is tested before the index, so "[::1]" fails here. In "[::1]:8080" the bracket
    // closes at 4, which gives host "::1" and port "8080".
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return Fail("missing port in address", ErrorKind::InvalidInput);
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail("missing port in address", ErrorKind::InvalidInput);
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return Fail("too many colons in address", ErrorKind::InvalidInput);
  }
  return HostPort{std::string(host), std::string(port)};
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end check refuses "80x"; 70000 parses but is
  // above the range.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace velmaro::common
