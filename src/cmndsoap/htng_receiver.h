#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/http_server.h"
#include "config/config.h"

namespace velmaro::cmndsoap {

// Size at which the receiver's log is set aside: the next entry goes to a
// fresh file and the full one is kept as "<log>.1", replacing the one before.
inline constexpr uint64_t kHTNGLogMaxBytes = 10 * 1024 * 1024;

// "/htng-receiver.php", any method: logs each request and its answer to
// "htng_receiver.log" in the data directory and acknowledges it with a fixed
// HTNG success document (an empty room list for a room status search). Never
// refuses; a log that cannot be written changes nothing in the reply.
common::Response handleHTNG(const common::Request& request, const config::Config& cfg);

// Appends one whole entry to the log at `path` (created 0644 when missing).
// When the file already holds data and the entry would take it past
// `maxBytes`, the file is first renamed to "<path>.1". Failures are ignored.
// On a server's I/O thread the entries of one turn go in one write, made
// before any of their replies is sent (common::RunBeforeReplies).
void AppendHTNGLog(const std::string& path, std::string_view entry, uint64_t maxBytes = kHTNGLogMaxBytes);

}  // namespace velmaro::cmndsoap
