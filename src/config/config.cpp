/*
 * Turns the JSON configuration file into a checked Config and answers the separate checks a caller
 * runs on one. LoadConfig starts from the defaults, lets decode overwrite them through tables of
 * key and target pointer, then validates addresses and ports, and last builds the URLs by which
 * the services call each other. That order matters: the URLs are put together from listen
 * addresses that have already passed their check. The first error ends loading and no partly
 * filled Config reaches the caller, while unknown keys only add warnings. CheckTrustFiles and
 * CheckMewsPlatformAddress are not part of loading, so a caller has to run them itself.
 */
#include "config/config.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/host_port.h"
#include "common/json.h"
#include "common/log.h"
#include "common/trust_file.h"
#include "common/version.h"
#include "config/decode.h"

#include <fmt/format.h>

namespace velmaro::config {

namespace {

using common::OrderedJson;
using detail::Decoded;
using detail::DecodeObject;
using detail::DecodeSection;
using detail::TypeError;

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Writes straight into cfg and stops at the first wrong type, so after an error cfg holds a mix of
// file values and defaults and must be dropped.
Decoded decode(const OrderedJson& root, Config& cfg) {
  if (!root.is_object()) return TypeError(root, "config", "object");
  auto& c = cfg.CMNDSoap;
  auto& a = cfg.CheckinAdmin;
  auto& m = cfg.Mewsconn;
  auto& relay = m.WebhookRelay;
  // Each table serves twice, for decoding and for the list of known keys, so a setting added to it
  // is read and no longer reported as unknown. The entries point into cfg, which has to outlive
  // them.
  const std::vector<detail::Field> top = {{"data_dir", &cfg.DataDir}};
  const std::vector<detail::Field> soap = {{"listen", &c.Listen},
                                           {"cmnd_ip", &c.CMNDIp},
                                           {"cmnd_port", &c.CMNDPort},
                                           {"cmnd_username", &c.CMNDUsername},
                                           {"cmnd_password", &c.CMNDPassword},
                                           {"cmnd_ca_file", &c.CMNDCAFile},
                                           {"allowed_origins", &c.AllowedOrigins}};
  const std::vector<detail::Field> admin = {{"listen", &a.Listen},
                                            {"api_key", &a.APIKey},
                                            {"fail_on_missing_mapping", &a.FailOnMissingMapping},
                                            {"auto_create_mapping", &a.AutoCreateMapping},
                                            {"log_retention_days", &a.LogRetentionDays},
                                            {"debug", &a.Debug},
                                            {"allowed_origins", &a.AllowedOrigins}};
  const std::vector<detail::Field> conn = {{"listen", &m.Listen},
                                           {"mews_platform_address", &m.MewsPlatformAddress},
                                           {"mews_client_token", &m.MewsClientToken},
                                           {"mews_access_token", &m.MewsAccessToken},
                                           {"mews_client_name", &m.MewsClientName},
                                           {"mews_webhook_secret", &m.MewsWebhookSecret},
                                           {"mews_ca_file", &m.MewsCAFile},
                                           {"reconcile_interval_seconds", &m.ReconcileIntervalSeconds},
                                           {"api_key", &m.APIKey},
                                           {"allowed_origins", &m.AllowedOrigins},
                                           {"mews_service_ids", &m.MewsServiceIDs},
                                           {"checkin_admin_address", &m.CheckinAdminAddress}};
  const std::vector<detail::Field> relayFields = {{"address", &relay.Address},
                                                  {"key", &relay.Key},
                                                  {"ca_file", &relay.CAFile},
                                                  {"wait_seconds", &relay.WaitSeconds}};
  if (auto r = DecodeObject(root, top, ""); !r) return r;
  if (auto r = DecodeSection(root, "cmnd_soap", soap); !r) return r;
  if (auto r = DecodeSection(root, "checkin_admin", admin); !r) return r;
  if (auto r = DecodeSection(root, "mewsconn", conn); !r) return r;
  // A mewsconn of another type than object has already ended in an error above, so null here means
  // the key is absent or null and there is no relay section to read.
  const OrderedJson* section = detail::SectionOf(root, "mewsconn");
  if (section != nullptr) {
    if (auto r = DecodeSection(*section, "webhook_relay", relayFields, "mewsconn."); !r) return r;
  }

  // Keys no setting reads: a misspelt one would otherwise leave its default
  // in force without a word.
  auto& unknown = cfg.UnknownKeys;
  // The section names are written out here because top lists only plain settings; a new section
  // has to be added to this list too.
  detail::NoteUnknownKeys(root, {"data_dir", "cmnd_soap", "checkin_admin", "mewsconn"}, "", unknown);
  if (const auto* s = detail::SectionOf(root, "cmnd_soap")) {
    detail::NoteUnknownKeys(*s, detail::KeysOf(soap), "cmnd_soap.", unknown);
  }
  if (const auto* s = detail::SectionOf(root, "checkin_admin")) {
    detail::NoteUnknownKeys(*s, detail::KeysOf(admin), "checkin_admin.", unknown);
  }
  if (section != nullptr) {
    auto known = detail::KeysOf(conn);
    // webhook_relay is decoded through its own table and so is missing from conn; without this
    // line a valid relay section would be reported as unknown.
    known.push_back("webhook_relay");
    detail::NoteUnknownKeys(*section, known, "mewsconn.", unknown);
    if (const auto* s = detail::SectionOf(*section, "webhook_relay")) {
      detail::NoteUnknownKeys(*s, detail::KeysOf(relayFields), "mewsconn.webhook_relay.", unknown);
    }
  }
  return {};
}

std::string dataFile(const std::string& dataDir, std::string_view name) {
  // Without a directory the bare name stays relative; joining it would give "/activity.json", a
  // file in the root directory.
  if (dataDir.empty()) return std::string(name);
  return common::CleanPath(dataDir + kSeparator + std::string(name));
}

}  // namespace

// The four paths are built from DataDir on each call, so they follow a later change of it.
std::string Config::MappingsFile() const { return dataFile(DataDir, "room_mappings.json"); }
std::string Config::ActivityFile() const { return dataFile(DataDir, "activity.json"); }
std::string Config::StateFilePath() const { return dataFile(DataDir, "cmnd-room-state.json"); }
std::string Config::SyncedStateFile() const { return dataFile(DataDir, "synced_state.json"); }

std::string DefaultMewsClientName() { return "Velmaro " + std::string(common::kVersion); }

common::Result<void> CheckTrustFiles(const Config& cfg) {
  const std::pair<std::string_view, const std::string*> kFiles[] = {
      {"cmnd_soap.cmnd_ca_file", &cfg.CMNDSoap.CMNDCAFile},
      {"mewsconn.mews_ca_file", &cfg.Mewsconn.MewsCAFile},
      {"mewsconn.webhook_relay.ca_file", &cfg.Mewsconn.WebhookRelay.CAFile},
  };
  for (const auto& [key, file] : kFiles) {
    if (file->empty()) continue;
    // The first file that fails ends the check; later ones are not looked at.
    if (auto r = common::CheckTrustFile(*file); !r) return common::Wrap(key, r.error());
  }
  return {};
}

namespace {

// 127.0.0.0/8 written as four decimal parts.
bool loopbackIPv4(std::string_view host) {
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t digits = 0;
  for (const char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

// "host:port" whose host is this machine.
bool onThisMachine(std::string_view address) {
  auto split = common::SplitHostPort(address);
  // An address without a usable port is refused as well, and the caller reports it with the same
  // message as a foreign host.
  if (!split || !common::ParsePort(split->port)) return false;
  return split->host == "localhost" || split->host == "::1" || loopbackIPv4(split->host);
}

// The address of a service of this process as another one calls it: a
// listener on every interface (no host, 0.0.0.0 or ::) is called on loopback,
// since "http://:5000" is no address and 0.0.0.0 cannot be connected to
// everywhere.
std::string localURL(std::string_view listen) {
  auto split = common::SplitHostPort(listen);
  if (!split) return "http://" + std::string(listen);
  if (split->host.empty() || split->host == "0.0.0.0") return "http://127.0.0.1:" + split->port;
  if (split->host == "::") return "http://[::1]:" + split->port;
  return "http://" + std::string(listen);
}

// An address a secret travels to with every request: https, or http to this
// machine only. `what` names the secret in the error.
common::Result<void> checkSecretAddress(std::string_view key, const std::string& address, std::string_view what) {
  if (address.starts_with("https://") && address.size() > 8) return {};
  if (address.starts_with("http://")) {
    std::string_view host = std::string_view(address).substr(7);
    // Cuts the path, then the port: "localhost:9000/x" becomes "localhost:9000" and then
    // "localhost". If there is no slash or colon, find returns npos and substr keeps the whole
    // rest.
    host = host.substr(0, host.find('/'));
    if (host.starts_with('[')) {
      // Colons inside the brackets belong to the IPv6 address, so the cut is made after the
      // closing one. If that is missing, npos + 1 wraps to 0, leaving an empty host that is
      // refused below.
      host = host.substr(0, host.find(']') + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    if (host == "localhost" || host == "[::1]" || loopbackIPv4(host)) return {};
    return common::Fail(fmt::format("{}: {} would send {} unencrypted; use https://", key, address, what),
                        common::ErrorKind::InvalidInput);
  }
  return common::Fail(fmt::format("{}: {} is not an https:// address", key, address), common::ErrorKind::InvalidInput);
}

}  // namespace

common::Result<void> CheckListenAddress(std::string_view key, const std::string& listen) {
  auto split = common::SplitHostPort(listen);
  if (!split) {
    return common::Fail(fmt::format("{}: {} is not host:port", key, common::EscapeForLog(listen)),
                        common::ErrorKind::InvalidInput);
  }
  auto port = common::ParsePort(split->port);
  // Port 0 makes the system pick a free port when binding, and the URLs LoadConfig derives from
  // the listen address could not name it.
  if (!port || *port == 0) {
    return common::Fail(fmt::format("{}: invalid port \"{}\" (1 to 65535)", key, common::EscapeForLog(split->port)),
                        common::ErrorKind::InvalidInput);
  }
  return {};
}

// LoadConfig does not call this, unlike the relay's check, so a configuration with a plain http
// platform address loads and is refused only here.
common::Result<void> CheckMewsPlatformAddress(const Config& cfg) {
  return checkSecretAddress("mewsconn.mews_platform_address", cfg.Mewsconn.MewsPlatformAddress, "the Mews tokens");
}

namespace {

// The relay's address carries the hotel's key with every fetch; a relay
// without a key is a mistake, not a choice.
common::Result<void> checkWebhookRelay(WebhookRelayConfig& relay) {
  while (relay.Address.ends_with('/')) relay.Address.pop_back();
  // An address of nothing but slashes is empty by now and also means no relay; the key and the
  // wait time are then not checked.
  if (relay.Address.empty()) return {};
  if (auto r = checkSecretAddress("mewsconn.webhook_relay.address", relay.Address, "the relay key"); !r) return r;
  if (relay.WaitSeconds < 1 || relay.WaitSeconds > 25) {
    return common::Fail(fmt::format("mewsconn.webhook_relay.wait_seconds: {} is not 1 to 25", relay.WaitSeconds),
                        common::ErrorKind::InvalidInput);
  }
  if (relay.Key.empty()) {
    return common::Fail("mewsconn.webhook_relay.key is empty: the relay gives this hotel's webhooks only to its key",
                        common::ErrorKind::InvalidInput);
  }
  return {};
}

}  // namespace

common::Result<Config> LoadConfig(const std::string& path) {
  auto text = common::ReadFile(path);
  if (!text) return common::Wrap("read config file", text.error());

  // The member initializers supply the defaults, so decoding only has to overwrite what the file
  // sets.
  Config cfg;
  if (auto r = detail::DecodeFile(*text, [&cfg](const OrderedJson& root) { return decode(root, cfg); }); !r) {
    return std::unexpected(r.error());
  }

  // "https://api.mews.com/" names the same platform as without the slash.
  while (cfg.Mewsconn.MewsPlatformAddress.ends_with('/')) cfg.Mewsconn.MewsPlatformAddress.pop_back();

  // Takes the relay by reference and strips its trailing slashes, so the returned Config carries
  // the shortened address.
  if (auto r = checkWebhookRelay(cfg.Mewsconn.WebhookRelay); !r) return std::unexpected(r.error());
  // The pairs hold references to cfg's strings, so nothing is copied. The first one spells out the
  // type from which the list is deduced.
  for (const auto& [key, listen] :
       {std::pair<std::string_view, const std::string&>{"cmnd_soap.listen", cfg.CMNDSoap.Listen},
        {"checkin_admin.listen", cfg.CheckinAdmin.Listen},
        {"mewsconn.listen", cfg.Mewsconn.Listen}}) {
    if (auto r = CheckListenAddress(key, listen); !r) return std::unexpected(r.error());
  }
  // The port stays a string in the Config; the parsed number serves this test only.
  if (auto port = common::ParsePort(cfg.CMNDSoap.CMNDPort); !port || *port == 0) {
    return common::Fail(fmt::format("cmnd_soap.cmnd_port: invalid port \"{}\" (1 to 65535)",
                                    common::EscapeForLog(cfg.CMNDSoap.CMNDPort)),
                        common::ErrorKind::InvalidInput);
  }

  const std::string& forwardTo = cfg.Mewsconn.CheckinAdminAddress;
  if (!forwardTo.empty() && !onThisMachine(forwardTo)) {
    return common::Fail(fmt::format(
        "mewsconn.checkin_admin_address: {} is not on this machine (127.0.0.0/8, localhost, [::1]); the check-in "
        "admin's key travels with every forward",
        forwardTo));
  }
  cfg.CheckinAdminCMNDApiURL = localURL(cfg.CMNDSoap.Listen) + "/cmnd-api.php";
  // A forward address has just been shown to carry a host on this machine, so it needs no
  // rewriting to loopback; only the scheme is put in front.
  cfg.MewsconnCheckinAdminURL = forwardTo.empty() ? localURL(cfg.CheckinAdmin.Listen) : "http://" + forwardTo;
  // Taken from this file's checkin_admin.api_key even if the forward address names another
  // listener, so that one has to accept the same key.
  cfg.MewsconnCheckinAdminAPIKey = cfg.CheckinAdmin.APIKey;
  cfg.CheckinAdminMewsconnURL = localURL(cfg.Mewsconn.Listen);
  cfg.MewsconnGatewayRoomStatusURL = localURL(cfg.CMNDSoap.Listen) + "/cmnd-room-status.php";

  // Nothing above reads DataDir, so it can be cleaned last; the path methods work on the cleaned
  // form.
  cfg.DataDir = common::CleanPath(cfg.DataDir);
  return cfg;
}

}  // namespace velmaro::config
