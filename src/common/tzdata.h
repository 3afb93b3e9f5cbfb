#pragma once

#include <span>
#include <string_view>

namespace velmaro::common::tzdata {

// The IANA time-zone database of the build machine, compiled in by
// cmake/embed_tzdata.cmake (the generated tzdata_embedded.cpp).

struct Zone {
  std::string_view name;  // "Australia/Sydney"; a link carries its target's data
  // TZif (RFC 8536) version 2 or later whose version 1 part is left out: the
  // first header's counts are all zero.
  std::string_view tzif;
};

// Every zone and link name of the database, sorted by name (byte order).
extern const std::span<const Zone> kZones;
// The database's release, such as "2025b".
extern const std::string_view kVersion;

}  // namespace velmaro::common::tzdata
