#pragma once

// What --check-config reports about a configuration that loaded: where each
// service listens, which peers it calls, and settings that work but are
// unsafe. Secrets (tokens, passwords, keys) appear only as "set" or "empty".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/relay_config.h"

namespace velmaro::app {

// Whether a listen address ("127.0.0.1:8080", "[::1]:5000", ":5001",
// "0.0.0.0:80") accepts connections from other machines: every host but
// localhost, 127.x.x.x and ::1 does, and so does an empty host.
bool ListensBeyondLoopback(std::string_view listen);

// The listen addresses and peers, one line each.
std::vector<std::string> DescribeConfig(const config::Config& cfg);

// "WARNING: ..." lines for an empty check-in admin or connector API key, an
// empty Mews webhook secret, and a service listening beyond loopback without
// allowed_origins.
std::vector<std::string> ConfigWarnings(const config::Config& cfg);

// data_dir (or another path of the configuration) as a start uses it: made
// absolute against the working directory (under the systemd unit,
// /var/lib/velmaro) and cleaned.
std::string ResolvedPath(const std::string& path);

// Why a start could not make (or use) the data directory `dir`, in the words
// of the start's own failure ("mkdir /srv/file/data: Not a directory"), or
// nullopt when it exists as a directory or its missing levels can be made.
// Looks only: nothing is created.
std::optional<std::string> DataDirProblem(const std::string& dir);

// The relay's listen address, NATS servers (passwords masked), stream and
// hotels (keys as "set" only), one line each.
std::vector<std::string> DescribeRelayConfig(const config::RelayConfig& cfg);

// "WARNING: ..." for a relay listening beyond loopback over plain HTTP (it
// then needs a proxy that ends TLS: the hotels' keys travel with every
// fetch), and for a relay with no hotels.
std::vector<std::string> RelayConfigWarnings(const config::RelayConfig& cfg);

}  // namespace velmaro::app
