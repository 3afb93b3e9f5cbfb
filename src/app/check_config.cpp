/*
 * Turns a loaded configuration into report lines and warnings, and foretells whether a data
 * directory could be made. The report functions only build strings from what they are handed;
 * main.cpp prints them in its configuration check, whose exit code stays 0 whatever the warnings
 * say. ResolvedPath also serves a real start: loadConfig rewrites data_dir and the trust file
 * paths with it before they are checked or created. Both warning functions rely on
 * ListensBeyondLoopback.
 */
#include "app/check_config.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/files.h"
#include "common/host_port.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <fmt/format.h>

namespace velmaro::app {

namespace {

// Secrets reach the report lines through this, so neither their text nor their length is printed.
const char* setOrEmpty(const std::string& secret) { return secret.empty() ? "empty" : "set"; }

}  // namespace

bool ListensBeyondLoopback(std::string_view listen) {
  // An address the server cannot bind is judged by what it names.
  auto parts = common::SplitHostPort(listen);
  // If the split fails the whole text stands in for the host, so a bare "localhost" still counts
  // as loopback and an unknown form counts as reachable, which errs towards warning.
  const std::string host = parts ? parts->host : std::string(listen);
  return !(host == "localhost" || host == "::1" || host.starts_with("127."));
}

// Shows values as they stand in `cfg`: data_dir and the trust files appear absolute because
// loadConfig resolved them beforehand.
std::vector<std::string> DescribeConfig(const config::Config& cfg) {
  const auto& soap = cfg.CMNDSoap;
  const auto& admin = cfg.CheckinAdmin;
  const auto& conn = cfg.Mewsconn;
  std::vector<std::string> lines = {
      fmt::format("data_dir: {}", cfg.DataDir),
      fmt::format("cmnd-soap: listens on {}", soap.Listen),
      fmt::format("cmnd-soap: calls the CMND server at https://{}:{} as user \"{}\" (password {}), trust file: {}",
                  soap.CMNDIp, soap.CMNDPort, soap.CMNDUsername, setOrEmpty(soap.CMNDPassword),
                  soap.CMNDCAFile.empty() ? "none" : soap.CMNDCAFile),
      fmt::format("checkin-admin: listens on {} (api_key {})", admin.Listen, setOrEmpty(admin.APIKey)),
      fmt::format("checkin-admin: calls the gateway at {}", cfg.CheckinAdminCMNDApiURL),
      fmt::format("checkin-admin: calls the Mews connector at {}", cfg.CheckinAdminMewsconnURL),
      fmt::format("mewsconn: listens on {} (api_key {}, mews_webhook_secret {})", conn.Listen, setOrEmpty(conn.APIKey),
                  setOrEmpty(conn.MewsWebhookSecret)),
      fmt::format(
          "mewsconn: calls the Mews platform at {} (mews_client_token {}, mews_access_token {}), trust file: {}",
          conn.MewsPlatformAddress, setOrEmpty(conn.MewsClientToken), setOrEmpty(conn.MewsAccessToken),
          conn.MewsCAFile.empty() ? "none" : conn.MewsCAFile),
      fmt::format("mewsconn: calls the check-in admin at {}", cfg.MewsconnCheckinAdminURL),
      fmt::format("mewsconn: calls the gateway at {}", cfg.MewsconnGatewayRoomStatusURL),
  };
  // The relay is optional: without an address its key and trust file are left out too.
  if (const auto& relay = conn.WebhookRelay; !relay.Address.empty()) {
    lines.push_back(fmt::format("mewsconn: fetches its webhooks from the relay at {} (key {}), trust file: {}",
                                relay.Address, setOrEmpty(relay.Key), relay.CAFile.empty() ? "none" : relay.CAFile));
  }
  return lines;
}

std::vector<std::string> ConfigWarnings(const config::Config& cfg) {
  std::vector<std::string> lines;
  if (cfg.CheckinAdmin.APIKey.empty()) {
    lines.emplace_back(
        "WARNING: checkin_admin.api_key is empty: the check-in admin refuses every guarded request, the "
        "Mews connector's forwards included");
  }
  if (cfg.Mewsconn.APIKey.empty()) {
    lines.emplace_back("WARNING: mewsconn.api_key is empty: the room-status board refuses every request");
  }
  if (cfg.Mewsconn.MewsWebhookSecret.empty()) {
    lines.emplace_back(
        "WARNING: mewsconn.mews_webhook_secret is empty: anyone who reaches /webhook/mews can post to it");
  }
  // The references point into `cfg`, so nothing is copied; the entries live just for the loop
  // below.
  struct Listener {
    const char* section;
    const std::string& listen;
    const std::vector<std::string>& origins;
  };
  for (const Listener& l : {Listener{"cmnd_soap", cfg.CMNDSoap.Listen, cfg.CMNDSoap.AllowedOrigins},
                            Listener{"checkin_admin", cfg.CheckinAdmin.Listen, cfg.CheckinAdmin.AllowedOrigins},
                            Listener{"mewsconn", cfg.Mewsconn.Listen, cfg.Mewsconn.AllowedOrigins}}) {
    // Either a loopback address or one named origin is enough to silence the warning.
    if (!ListensBeyondLoopback(l.listen) || !l.origins.empty()) continue;
    lines.push_back(fmt::format(
        "WARNING: {0}.listen {1} is reachable from other machines and {0}.allowed_origins is empty: name the "
        "browser pages that may call it",
        l.section, l.listen));
  }
  return lines;
}

// Depends on the working directory at the time of the call, so service mode must change directory
// before the configuration is loaded. From /var/lib/velmaro, "data" becomes /var/lib/velmaro/data
// and an empty path the folder itself.
std::string ResolvedPath(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path.empty() ? "." : path, ec);
  if (ec) return path;
  return common::CleanPath(absolute.string());
}

std::optional<std::string> DataDirProblem(const std::string& dir) {
  namespace fs = std::filesystem;
  // Passed so that a failed lookup does not throw; its value is never read.
  std::error_code ec;
  const fs::path target(dir);
  if (fs::is_directory(target, ec)) return std::nullopt;
  // The levels as a start makes them (mkdir -p): the first that is missing
  // is made in the last that exists, which must be a directory it may write.
  fs::path built;
  // The deepest level found to be a directory so far.
  fs::path existing;
  for (const auto& part : target) {
    built /= part;
    if (part.empty()) continue;
    if (fs::is_directory(built, ec)) {
      existing = built;
      continue;
    }
    if (fs::exists(built, ec)) {
      if (built == target) return "mkdir " + dir + ": not a directory";
      continue;  // the next level's mkdir fails
    }
    // With /srv/file a regular file, /srv/file/data arrives here with `existing` at /srv but its
    // parent at /srv/file, hence "Not a directory". `existing` is empty when a relative path's
    // first level is missing.
    if (!existing.empty() && existing != built.parent_path()) {
      return "mkdir " + built.string() + ": " + std::generic_category().message(ENOTDIR);
    }
#ifndef _WIN32
    // A relative path of one level has no parent part; it would be made in the working directory.
    const fs::path parent = built.parent_path().empty() ? fs::path(".") : built.parent_path();
    // Making an entry needs both write and search permission on the parent.
    if (::access(parent.c_str(), W_OK | X_OK) != 0) {
      return "mkdir " + built.string() + ": " + std::generic_category().message(errno);
    }
#endif
    // Deeper levels would be made inside this new one, so the first missing level settles the
    // answer.
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> DescribeRelayConfig(const config::RelayConfig& cfg) {
  std::vector<std::string> lines = {
      fmt::format("relay: listens on {} over {} (webhook_token {})", cfg.Listen,
                  cfg.TLSCertFile.empty() ? "HTTP" : "HTTPS, certificate " + cfg.TLSCertFile,
                  setOrEmpty(cfg.WebhookToken)),
  };
  // Server entries can carry a password, so they pass through ShownNATSServer, not straight into
  // the line.
  for (const auto& server : cfg.NATSServers) lines.push_back("relay: NATS server " + config::ShownNATSServer(server));
  lines.push_back(fmt::format("relay: stream {} with {} replicas, messages kept {} days, duplicate window {} s",
                              cfg.Stream, cfg.Replicas, cfg.RetentionDays, cfg.DuplicateWindowSeconds));
  for (const auto& hotel : cfg.Hotels) {
    lines.push_back(fmt::format("relay: hotel {} (EnterpriseId {}, key {})", hotel.Name.empty() ? "-" : hotel.Name,
                                hotel.EnterpriseID, setOrEmpty(hotel.Key)));
  }
  return lines;
}

std::vector<std::string> RelayConfigWarnings(const config::RelayConfig& cfg) {
  std::vector<std::string> lines;
  // ":8080" without a certificate warns; a certificate or a loopback address, as with a proxy on
  // the same machine, does not.
  if (cfg.TLSCertFile.empty() && ListensBeyondLoopback(cfg.Listen)) {
    lines.emplace_back(
        "WARNING: the relay listens beyond loopback over plain HTTP: put a proxy that ends TLS in front of it, the "
        "hotels' keys travel with every fetch");
  }
  if (cfg.Hotels.empty()) lines.emplace_back("WARNING: no hotels: every webhook is answered and dropped");
  return lines;
}

}  // namespace velmaro::app
