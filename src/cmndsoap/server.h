#pragma once

#include <latch>

#include "common/http_server.h"
#include "config/config.h"

namespace velmaro::cmndsoap {

// Builds the gateway's route table (its store on cfg.StateFilePath()).
common::Router NewRouter(const config::Config& cfg);

// Runs the gateway: prints "[cmnd-soap] Starting on <listen>", serves on the
// calling thread, and ends the process with status 1 when the listener fails.
// Counts `wg` down when it returns.
void Start(const config::Config& cfg, std::latch& wg);

}  // namespace velmaro::cmndsoap
