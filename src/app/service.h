#pragma once

// The Windows service layer: registration with the service control manager,
// run-mode detection and the dispatcher. On other platforms the process
// always runs from a console and install/uninstall fail.

#include "common/error.h"

namespace velmaro::app {

// Registers this executable as the automatic-start service "Velmaro", started
// with "--config <dir of exe>/config.json". Does not start it.
// Errors: "get executable path: ...", "connect to service manager: ...",
// "service \"Velmaro\" already exists", "create service: ...".
common::Result<void> installService();

// Removes the registration (a running service goes once it stops).
// Errors: "connect to service manager: ...", "open service: ...", "delete service: ...".
common::Result<void> uninstallService();

// Whether the service control manager started this process.
common::Result<bool> isWindowsService();

// Runs the service dispatcher with hotelService as handler; returns once the
// service has reported that it stopped.
common::Result<void> runService();

}  // namespace velmaro::app
