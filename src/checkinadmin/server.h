#pragma once

#include <latch>

#include "config/config.h"

namespace velmaro::checkinadmin {

// Runs the check-in admin: opens its stores, looks up the hotel name, prints
// "[checkin-admin] Starting on <listen>", serves on the calling thread, and
// ends the process with status 1 when the listener fails. Counts `wg` down
// when it returns.
void Start(const config::Config& cfg, std::latch& wg);

}  // namespace velmaro::checkinadmin
