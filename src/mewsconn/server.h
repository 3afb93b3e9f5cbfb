#pragma once

#include <latch>

#include "common/http_server.h"
#include "config/config.h"
#include "mewsconn/services.h"

namespace velmaro::mewsconn {

// The connector's route table over `services`, which must outlive the router.
common::Router NewRouter(Services& services);

// Runs the Mews connector: creates the Mews client, asks Mews for the hotel
// name, loads the synced state, logs the platform address and whether each
// token is set (never the tokens), starts the background reconciliation
// (unless `reconcile_interval_seconds` is 0), prints "[mewsconn] Starting on
// <listen>" and serves on the calling thread; a listener failure ends the
// process with status 1. Counts `wg` down when it returns.
void Start(const config::Config& cfg, std::latch& wg);

}  // namespace velmaro::mewsconn
