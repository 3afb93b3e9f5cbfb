#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmaro::config {

struct CMNDSoapConfig {
  std::string Listen = "127.0.0.1:8080";
  std::string CMNDIp = "10.130.0.2";
  std::string CMNDPort = "8443";
  std::string CMNDUsername = "admin";
  std::string CMNDPassword;
  // PEM file of authorities trusted for the CMND server besides the system
  // store (hotels' CMND servers often carry a certificate of their own CA).
  std::string CMNDCAFile;
  // Origins of browser pages allowed besides the service's own
  // ("https://pms.example.com"); see common::OriginPolicy.
  std::vector<std::string> AllowedOrigins;
};

struct CheckinAdminConfig {
  std::string Listen = "127.0.0.1:5000";
  std::string APIKey;
  bool FailOnMissingMapping = true;
  bool AutoCreateMapping = false;
  int64_t LogRetentionDays = 7;
  bool Debug = false;
  std::vector<std::string> AllowedOrigins;
};

// "Velmaro <version>".
std::string DefaultMewsClientName();

// Where the hotel fetches its Mews webhooks when a hotel group's relay takes
// them from Mews (see src/relay): the relay's address ("https://relay.example.com",
// an https address, or http to this machine), this hotel's key there, and a
// PEM file of authorities trusted for the relay besides the system store.
// Without an address the connector takes webhooks on /webhook/mews only.
struct WebhookRelayConfig {
  std::string Address;
  std::string Key;
  std::string CAFile;
  // How long one fetch waits at the relay for the next webhook (1..25).
  int64_t WaitSeconds = 25;
};

struct MewsconnConfig {
  std::string Listen = "127.0.0.1:5001";
  std::string MewsPlatformAddress = "https://api.mews.com";
  std::string MewsClientToken;
  std::string MewsAccessToken;
  // Sent as "Client" with every Mews request: name and version, as Mews asks.
  std::string MewsClientName = DefaultMewsClientName();
  std::string MewsWebhookSecret;
  std::string APIKey;
  // PEM file of authorities trusted for the Mews platform besides the system
  // store (a test or staging platform may carry its own CA's certificate).
  std::string MewsCAFile;
  // Seconds between background reconciliations with Mews; 0 (or less) turns
  // them off, leaving only the room-status requests to reconcile.
  int64_t ReconcileIntervalSeconds = 300;
  std::vector<std::string> AllowedOrigins;
  // The Mews services whose stays reach a TV; empty: every stay whose room's
  // category is a kind a guest sleeps in.
  std::vector<std::string> MewsServiceIDs;
  // "host:port" on this machine where the connector forwards stays; empty:
  // the check-in admin of this process (checkin_admin.listen).
  std::string CheckinAdminAddress;
  WebhookRelayConfig WebhookRelay;
};

struct Config {
  std::string DataDir = "data";
  CMNDSoapConfig CMNDSoap;
  CheckinAdminConfig CheckinAdmin;
  MewsconnConfig Mewsconn;

  // Derived by LoadConfig; the file never sets them. A service listening on
  // every interface (":5000", "0.0.0.0:5000", "[::]:5000") is reached on
  // loopback.
  std::string CheckinAdminCMNDApiURL;
  std::string MewsconnCheckinAdminURL;
  std::string MewsconnCheckinAdminAPIKey;
  std::string CheckinAdminMewsconnURL;
  // The gateway's room state, which the connector compares with Mews.
  std::string MewsconnGatewayRoomStatusURL;
  // One warning line per key of the file that no setting reads, each naming
  // the nearest known key; such keys are ignored.
  std::vector<std::string> UnknownKeys;

  std::string MappingsFile() const;
  std::string ActivityFile() const;
  std::string StateFilePath() const;
  std::string SyncedStateFile() const;
};

// Whether `listen` is "host:port" with a port of 1 to 65535 (an empty host
// listens on every interface); the error names `key` and the port.
[[nodiscard]] common::Result<void> CheckListenAddress(std::string_view key, const std::string& listen);

// Defaults, then the file's values (keys matched case-insensitively, an exact
// match preferred; absent or null keys keep their default; a wrong JSON type is
// an error), then the derived fields, then the lexically cleaned data_dir.
// Errors: "read config file: ...", "parse config file: ..." or
// "mewsconn.checkin_admin_address: ... is not on this machine ...", or a
// webhook relay address that is not https or without a key.
[[nodiscard]] common::Result<Config> LoadConfig(const std::string& path);

// The trust files the configuration names (cmnd_soap.cmnd_ca_file,
// mewsconn.mews_ca_file, mewsconn.webhook_relay.ca_file), each checked with common::CheckTrustFile; an empty
// name is skipped. The error names the key, the file and the reason:
// "cmnd_soap.cmnd_ca_file: /etc/velmaro/ca.pem holds no certificate".
[[nodiscard]] common::Result<void> CheckTrustFiles(const Config& cfg);

// The Mews tokens travel with every request, so the platform address must be
// https, or http to this machine only (a local test platform):
// "mewsconn.mews_platform_address: http://api.mews.com would send the Mews
// tokens unencrypted; use https://".
[[nodiscard]] common::Result<void> CheckMewsPlatformAddress(const Config& cfg);

}  // namespace velmaro::config
