#pragma once

#include <memory>

#include "common/hosted_service.h"
#include "common/router.h"
#include "config/relay_config.h"
#include "relay/handlers.h"

namespace velmaro::relay {

// The relay's route table over `relay`, which must outlive the router.
common::Router NewRouter(Relay& relay);

// `velmaro relay` as its owner runs it: a hotel group's one Mews webhook
// address, in front of a NATS JetStream cluster that keeps each hotel's
// webhooks until its connector has fetched them (outbound, from inside the
// hotel). Made: connects to NATS (a relay that cannot reach it yet starts
// anyway, answers 503 and says why on /ready until it can) and logs the
// stream and the hotels. Holds no state of its own, so any number of relays
// may share one cluster behind a load balancer. /ready is 503 while NATS or
// the stream cannot be reached (why, only with the metrics key); /metrics,
// only with the metrics key, adds the relay's families, each hotel's lag as
// the store last read it. Raises its soft limit of open files to the hard
// one, and with TLS reads the certificate and key again when they change.
std::unique_ptr<common::HostedService> NewService(const config::RelayConfig& cfg);

}  // namespace velmaro::relay
