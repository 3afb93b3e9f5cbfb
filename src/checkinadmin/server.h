#pragma once

#include <memory>

#include "checkinadmin/services.h"
#include "common/hosted_service.h"
#include "common/http_server.h"
#include "config/config.h"

namespace velmaro::checkinadmin {

// The start-up steps before serving: mapping store, connector client and
// hotel name (logged when known), activity log, gateway client.
std::unique_ptr<Services> NewServices(const config::Config& cfg);

// The service's route table over `services`, which must outlive the router.
common::Router NewRouter(Services& services);

// The check-in admin as its owner runs it: opens its stores and looks up the
// hotel name when made, prints "[checkin-admin] Starting on <listen>" at
// Listen. Its stores save with every change, so a stop has nothing left to
// save.
std::unique_ptr<common::HostedService> NewService(const config::Config& cfg);

}  // namespace velmaro::checkinadmin
