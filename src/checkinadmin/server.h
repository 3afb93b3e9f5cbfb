#pragma once

#include <latch>
#include <memory>

#include "checkinadmin/services.h"
#include "common/http_server.h"
#include "config/config.h"

namespace velmaro::checkinadmin {

// The start-up steps before serving: mapping store, connector client and
// hotel name (logged when known), activity log, gateway client.
std::unique_ptr<Services> NewServices(const config::Config& cfg);

// The service's route table over `services`, which must outlive the router.
common::Router NewRouter(Services& services);

// Runs the check-in admin: opens its stores, looks up the hotel name, prints
// "[checkin-admin] Starting on <listen>", serves on the calling thread, and
// ends the process with status 1 when the listener fails. Counts `wg` down
// when it returns.
void Start(const config::Config& cfg, std::latch& wg);

}  // namespace velmaro::checkinadmin
