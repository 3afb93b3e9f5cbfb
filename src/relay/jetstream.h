#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/relay_config.h"
#include "relay/message_store.h"

namespace velmaro::relay {

// The subject that carries one hotel's webhooks: "velmaro.mews.<EnterpriseId>".
std::string SubjectOf(std::string_view enterpriseID);
// The durable consumer through which one hotel fetches: "hotel_<EnterpriseId>".
std::string ConsumerOf(std::string_view enterpriseID);

// Whether `token` is an acknowledgement subject of `consumer` on `stream`
// ("$JS.ACK.<stream>.<consumer>.<numbers>", or the form with a domain and an
// account before the stream), so a hotel can acknowledge nothing but its own
// consumer's messages, and nothing it sends reaches another subject.
bool IsAckToken(std::string_view token, std::string_view stream, std::string_view consumer);

// The store on a NATS JetStream cluster, through NATS's C client. Connects to
// `cfg.NATSServers` (and keeps reconnecting, without end, to whichever of
// them answers); once connected it creates or updates the stream (file
// storage, subjects "velmaro.mews.>", max_age the retention, the duplicate
// window, the replicas), looks at it every few seconds and makes it again
// when NATS lost it. Each hotel has a durable pull consumer (filtered on its
// subject, each message acknowledged on its own, handed out again when not
// acknowledged within ack_wait_seconds), made at the hotel's first fetch, or
// in the background for hotels that have not fetched. A fetch waits as a
// pull request at JetStream, answered through a subscription of its own: no
// thread waits with it. Without a connection every call fails at once and
// NotReady says why. An error only for a configuration the client refuses
// (a malformed server address).
[[nodiscard]] common::Result<std::unique_ptr<MessageStore>> NewJetStreamStore(const config::RelayConfig& cfg);

}  // namespace velmaro::relay
