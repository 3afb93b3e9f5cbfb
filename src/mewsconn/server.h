#pragma once

#include <memory>

#include "common/hosted_service.h"
#include "common/http_server.h"
#include "config/config.h"
#include "mewsconn/services.h"

namespace velmaro::mewsconn {

// The connector's route table over `services`, which must outlive the router.
common::Router NewRouter(Services& services);

// The Mews connector as its owner runs it. Made: creates the Mews client,
// asks Mews for the hotel, loads the synced state, logs the platform address
// and whether each token is set (never the tokens) and starts the background
// reconciliation (unless `reconcile_interval_seconds` is 0). Listen prints
// "[mewsconn] Starting on <listen>". Stop answers the webhooks already
// received, stops the reconciliation, looks at every reservation they named
// (those still waiting at the deadline are named in one log line; the next
// reconciliation covers them) and saves the synced state.
std::unique_ptr<common::HostedService> NewService(const config::Config& cfg);

}  // namespace velmaro::mewsconn
