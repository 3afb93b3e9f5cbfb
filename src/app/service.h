#pragma once

// The Windows service layer: registration with the service control manager,
// run-mode detection and the dispatcher. On other platforms the process
// always runs from a console and install/uninstall fail.

#include <string>

#include "common/error.h"

namespace velmaro::app {

// Registers this executable as the automatic-start service "Velmaro", started
// with "--config <dir of exe>/config.json". Does not start it.
// Errors: "get executable path: ...", "connect to service manager: ...",
// "service \"Velmaro\" already exists", "create service: ...".
[[nodiscard]] common::Result<void> installService();

// Removes the registration (a running service goes once it stops).
// Errors: "connect to service manager: ...", "open service: ...", "delete service: ...".
[[nodiscard]] common::Result<void> uninstallService();

// Whether the service control manager started this process. Call it once,
// before the services start. On Windows it starts the service dispatcher: the
// dispatcher connects when the manager started the process and fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT from a console. (Asking for session
// 0 and a parent services.exe instead misses services run elsewhere, as Wine
// runs them in session 1.)
// Errors: "start service dispatcher: ...", "register control handler: ...".
[[nodiscard]] common::Result<bool> isWindowsService();

// Service mode, once the services run: hands control to hotelService, which
// reports running and waits for stop or shutdown; returns once one of them
// was asked for. The service shows "stop pending" until reportServiceStopped.
[[nodiscard]] common::Result<void> runService();

// Service mode, after the orderly stop: reports the service stopped and
// waits (briefly) for the dispatcher to end. Does nothing in console mode.
void reportServiceStopped();

// The absolute path of the folder that holds the running executable.
// Errors: "get executable path: ...".
[[nodiscard]] common::Result<std::string> executableDir();

}  // namespace velmaro::app
