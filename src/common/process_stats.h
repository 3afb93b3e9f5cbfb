#pragma once

// Figures about this process for the metrics page. Each is empty when the
// system does not give it (for example /proc not mounted), so the page leaves
// it out instead of showing a false 0.

#include <cstdint>
#include <optional>

namespace velmaro::common {

// Resident memory (working set on Windows) in bytes.
std::optional<uint64_t> ResidentMemoryBytes();
std::optional<uint64_t> ThreadCount();
// Open file descriptors; on Windows, open handles of any kind.
std::optional<uint64_t> OpenFileCount();
// When the process started, in seconds since the unix epoch.
std::optional<double> ProcessStartUnixSeconds();

}  // namespace velmaro::common
