// The one reader of listen and peer addresses: the server binds what it
// returns, the origin rule and --check-config judge it.
#include "common/host_port.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velmaro::common {
namespace {

TEST(HostPort, SplitsTheFormsTheConfigurationWrites) {
  struct Case {
    const char* address;
    std::string host;  // or the error text
    std::string port;
    bool ok;
  } const kCases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080", true},
      {"[::1]:5001", "::1", "5001", true},
      {":5000", "", "5000", true},
      {"hotel-gw:http", "hotel-gw", "http", true},
      {"127.0.0.1", "missing port in address", "", false},
      {"[::1]", "missing port in address", "", false},
      {"[::1]5001", "missing port in address", "", false},
      {"::1:5001", "too many colons in address", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    auto parts = SplitHostPort(c.address);
    ASSERT_EQ(parts.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(parts->host, c.host);
      EXPECT_EQ(parts->port, c.port);
    } else {
      EXPECT_EQ(parts.error().message, c.host);
    }
  }
}

TEST(HostPort, PortsAreDecimalAndInRange) {
  EXPECT_EQ(ParsePort("0"), std::optional<uint16_t>(0));
  EXPECT_EQ(ParsePort("65535"), std::optional<uint16_t>(65535));
  for (const char* bad : {"", "65536", "-1", "80a", " 80", "http"}) {
    EXPECT_EQ(ParsePort(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace velmaro::common
