#pragma once

#include <string>

namespace velmaro::app {

// Makes SIGTERM and SIGINT (on Windows: Ctrl-C, Ctrl-Break and closing the
// console) a request for the orderly stop rather than an end on the spot.
// Call it before any thread starts: the threads started later inherit that
// the signals are held for WaitForStopRequest.
void PrepareStopRequests();

// Blocks until a stop is requested; returns what asked ("SIGTERM", "SIGINT",
// "Ctrl-C", ...). From then on a second request ends the process at once,
// with status 1 and one log line.
std::string WaitForStopRequest();

}  // namespace velmaro::app
