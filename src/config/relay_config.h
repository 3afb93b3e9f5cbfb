#pragma once

// The configuration of `velmaro relay`: one file of its own, read with the
// same rules as the hotel's (keys without regard to case, absent or null
// keys keep their default, a wrong JSON type stops the start).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmaro::config {

// A hotel of the group: the Mews EnterpriseId its webhooks carry, and the key
// its connector presents to fetch them.
struct RelayHotel {
  std::string EnterpriseID;
  std::string Key;
  std::string Name;  // for the operator's eyes only (start lines, --check-config)
};

struct RelayConfig {
  std::string Listen = "127.0.0.1:8090";
  // PEM certificate chain and key: set both and the relay speaks HTTPS
  // itself; leave both empty behind a proxy that ends TLS.
  std::string TLSCertFile;
  std::string TLSKeyFile;
  // The secret of the address registered at Mews (the query parameter Token).
  std::string WebhookToken;
  // The bearer token of /metrics and of /ready's reason ("Authorization:
  // Bearer <key>"). Empty: /metrics is refused to everyone, and /ready says
  // only ready or not.
  std::string MetricsKey;
  // NATS servers of the one cluster every relay of the group shares.
  std::vector<std::string> NATSServers = {"nats://127.0.0.1:4222"};
  std::string Stream = "VELMARO_MEWS";
  // Copies of every message in the cluster (3 in production).
  int64_t Replicas = 1;
  // How long the stream keeps a message a hotel has not fetched.
  int64_t RetentionDays = 7;
  // Identical bodies posted within this window are stored once (Mews sends a
  // message again when it saw no answer in time); 0 stores every delivery.
  int64_t DuplicateWindowSeconds = 120;
  // A message fetched and not acknowledged within this is handed out again
  // (the fetch's answer may never have reached the hotel).
  int64_t AckWaitSeconds = 30;
  std::vector<RelayHotel> Hotels;
  // One warning line per key of the file that no setting reads.
  std::vector<std::string> UnknownKeys;
};

// Whether `id` can be an EnterpriseId in a subject and a consumer name:
// 1 to 64 letters, digits, '-' or '_' (Mews's ids are GUIDs). Anything else
// could add subject tokens ('.', '*', '>') or break the protocol line.
bool ValidEnterpriseID(std::string_view id);

// Reads and checks the relay's configuration. Besides the type errors of any
// configuration file ("parse config file: ..."), refuses an empty
// webhook_token, no NATS server, a stream name other than letters, digits,
// '-' and '_', replicas outside 1..5, retention_days below 1, a negative
// duplicate window or one longer than the retention, ack_wait_seconds
// outside 1..3600, TLS with one of its two
// files, and hotels with a bad or repeated enterprise_id or an empty or
// repeated key (a key shared by two hotels would open both).
[[nodiscard]] common::Result<RelayConfig> LoadRelayConfig(const std::string& path);

// The NATS server address as it may be shown: user and password masked.
std::string ShownNATSServer(std::string_view url);

}  // namespace velmaro::config
