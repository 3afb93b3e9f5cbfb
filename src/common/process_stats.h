#pragma once

// Figures about this process for the metrics page. Each is empty when the
// system does not give it (for example /proc not mounted), so the page leaves
// it out instead of showing a false 0.

#include <cstdint>
#include <optional>

namespace velmaro::common {

// Resident memory (working set on Windows) in bytes.
std::optional<uint64_t> ResidentMemoryBytes();
// Virtual memory (committed private bytes on Windows) in bytes.
std::optional<uint64_t> VirtualMemoryBytes();
// User and system CPU time used so far, in seconds.
std::optional<double> CPUSeconds();
// The most file descriptors the process may open (its soft limit); none on
// Windows.
std::optional<uint64_t> MaxFileCount();
std::optional<uint64_t> ThreadCount();
// Open file descriptors; on Windows, open handles of any kind.
std::optional<uint64_t> OpenFileCount();
// When the process started, in seconds since the unix epoch.
std::optional<double> ProcessStartUnixSeconds();

}  // namespace velmaro::common
