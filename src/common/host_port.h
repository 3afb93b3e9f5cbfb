#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmaro::common {

// An address as the configuration and the flags write it: "host:port",
// "[v6]:port" or ":port" (every interface).
struct HostPort {
  std::string host;  // without brackets; empty for ":port"
  std::string port;  // as written; see ParsePort
};

// Splits an address. Errors: "missing port in address", "too many colons in
// address" (a bare IPv6 host, which needs brackets).
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view address);

// A decimal port 0-65535, all of `text`.
std::optional<uint16_t> ParsePort(std::string_view text);

}  // namespace velmaro::common
