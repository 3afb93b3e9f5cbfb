#pragma once

// What the process tells its service manager on Linux: systemd's notify
// protocol, through libsystemd. Without NOTIFY_SOCKET in the environment
// (started by hand, or by a unit that is not Type=notify), and on Windows,
// nothing is sent.

#include <chrono>
#include <optional>
#include <string_view>

namespace velmaro::app {

// Sends one notification ("READY=1", "STOPPING=1", "WATCHDOG=1", "STATUS=...";
// several may go in one message, a line each). Failures are ignored: the
// manager then acts on its own limits.
void NotifyServiceManager(std::string_view state);

// How often the manager wants to hear WATCHDOG=1 (half of its WatchdogSec),
// or nullopt when it watches nothing.
std::optional<std::chrono::microseconds> WatchdogPing();

}  // namespace velmaro::app
