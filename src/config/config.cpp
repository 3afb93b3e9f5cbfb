#include "config/config.h"

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/files.h"
#include "common/host_port.h"
#include "common/json.h"
#include "common/json_position.h"
#include "common/trust_file.h"
#include "common/version.h"

#include <fmt/format.h>

namespace velmaro::config {

namespace {

using common::OrderedJson;

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Lower-cases ASCII and folds the two non-ASCII letters whose simple case
// folding lands on an ASCII letter (U+017F long s -> 's', U+212A Kelvin sign
// -> 'k'), so every spelling that a case-insensitive match accepts compares
// equal to our all-ASCII key names.
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c == 0xC5 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
      out += 's';
      ++i;
    } else if (c == 0xE2 && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x84 &&
               static_cast<unsigned char>(key[i + 2]) == 0xAA) {
      out += 'k';
      i += 2;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The value of `name` in `obj`: the key spelled exactly so wins; otherwise
// the last key in the file that matches without regard to case.
const OrderedJson* findKey(const OrderedJson& obj, std::string_view name) {
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  const OrderedJson* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (foldKey(it.key()) == name) found = &it.value();
  }
  return found;
}

// A value of the wrong JSON type. The text names the key path and both types,
// never the value (the file holds passwords and keys); `value` points into the
// parsed tree, so LoadConfig can add where the value stands in the file.
struct TypeMismatch {
  std::string message;
  const OrderedJson* value;
};
using Decoded = std::expected<void, TypeMismatch>;

std::unexpected<TypeMismatch> typeError(const OrderedJson& v, std::string_view where, std::string_view type) {
  return std::unexpected(TypeMismatch{"cannot unmarshal " + std::string(v.type_name()) + " into \"" +
                                          std::string(where) + "\" of type " + std::string(type),
                                      &v});
}

struct Field {
  std::string_view key;
  std::variant<std::string*, bool*, int64_t*, std::vector<std::string>*> target;
};

Decoded decodeField(const OrderedJson& v, const Field& f, const std::string& where) {
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    if (!v.is_string()) return typeError(v, where, "string");
    **s = v.get<std::string>();
  } else if (auto* b = std::get_if<bool*>(&f.target)) {
    if (!v.is_boolean()) return typeError(v, where, "bool");
    **b = v.get<bool>();
  } else if (auto* n = std::get_if<int64_t*>(&f.target)) {
    // Only an integer literal fits: 7.0, 7.5 and 1e2 are refused like "7".
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return typeError(v, where, "int64");
      **n = static_cast<int64_t>(u);
    } else if (v.is_number_integer()) {
      **n = v.get<int64_t>();
    } else {
      return typeError(v, where, "int64");
    }
  } else if (auto* list = std::get_if<std::vector<std::string>*>(&f.target)) {
    if (!v.is_array()) return typeError(v, where, "[]string");
    std::vector<std::string> items;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) return typeError(v[i], where + "[" + std::to_string(i) + "]", "string");
      items.push_back(v[i].get<std::string>());
    }
    **list = std::move(items);
  }
  return {};
}

// Applies the keys of one object. Absent and null keys keep the default;
// unknown keys are ignored.
Decoded decodeObject(const OrderedJson& obj, const std::vector<Field>& fields, const std::string& prefix) {
  for (const auto& f : fields) {
    const OrderedJson* v = findKey(obj, f.key);
    if (v == nullptr || v->is_null()) continue;
    if (auto r = decodeField(*v, f, prefix + std::string(f.key)); !r) return r;
  }
  return {};
}

Decoded decodeSection(const OrderedJson& root, std::string_view name, const std::vector<Field>& fields) {
  const OrderedJson* section = findKey(root, name);
  if (section == nullptr || section->is_null()) return {};
  if (!section->is_object()) return typeError(*section, name, "object");
  return decodeObject(*section, fields, std::string(name) + ".");
}

Decoded decode(const OrderedJson& root, Config& cfg) {
  if (!root.is_object()) return typeError(root, "config", "object");
  auto& c = cfg.CMNDSoap;
  auto& a = cfg.CheckinAdmin;
  auto& m = cfg.Mewsconn;
  if (auto r = decodeObject(root, {{"data_dir", &cfg.DataDir}}, ""); !r) return r;
  if (auto r = decodeSection(root, "cmnd_soap",
                             {{"listen", &c.Listen},
                              {"cmnd_ip", &c.CMNDIp},
                              {"cmnd_port", &c.CMNDPort},
                              {"cmnd_username", &c.CMNDUsername},
                              {"cmnd_password", &c.CMNDPassword},
                              {"cmnd_ca_file", &c.CMNDCAFile},
                              {"allowed_origins", &c.AllowedOrigins}});
      !r)
    return r;
  if (auto r = decodeSection(root, "checkin_admin",
                             {{"listen", &a.Listen},
                              {"api_key", &a.APIKey},
                              {"fail_on_missing_mapping", &a.FailOnMissingMapping},
                              {"auto_create_mapping", &a.AutoCreateMapping},
                              {"log_retention_days", &a.LogRetentionDays},
                              {"debug", &a.Debug},
                              {"allowed_origins", &a.AllowedOrigins}});
      !r)
    return r;
  return decodeSection(root, "mewsconn",
                       {{"listen", &m.Listen},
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
                        {"checkin_admin_address", &m.CheckinAdminAddress}});
}

std::string dataFile(const std::string& dataDir, std::string_view name) {
  if (dataDir.empty()) return std::string(name);
  return common::CleanPath(dataDir + kSeparator + std::string(name));
}

}  // namespace

std::string Config::MappingsFile() const { return dataFile(DataDir, "room_mappings.json"); }
std::string Config::ActivityFile() const { return dataFile(DataDir, "activity.json"); }
std::string Config::StateFilePath() const { return dataFile(DataDir, "cmnd-room-state.json"); }
std::string Config::SyncedStateFile() const { return dataFile(DataDir, "synced_state.json"); }

std::string DefaultMewsClientName() { return "Velmaro " + std::string(common::kVersion); }

common::Result<void> CheckTrustFiles(const Config& cfg) {
  const std::pair<std::string_view, const std::string*> kFiles[] = {
      {"cmnd_soap.cmnd_ca_file", &cfg.CMNDSoap.CMNDCAFile},
      {"mewsconn.mews_ca_file", &cfg.Mewsconn.MewsCAFile},
  };
  for (const auto& [key, file] : kFiles) {
    if (file->empty()) continue;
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

}  // namespace

common::Result<void> CheckMewsPlatformAddress(const Config& cfg) {
  const std::string& address = cfg.Mewsconn.MewsPlatformAddress;
  constexpr std::string_view kKey = "mewsconn.mews_platform_address: ";
  if (address.starts_with("https://") && address.size() > 8) return {};
  if (address.starts_with("http://")) {
    std::string_view host = std::string_view(address).substr(7);
    host = host.substr(0, host.find('/'));
    if (host.starts_with('[')) {
      host = host.substr(0, host.find(']') + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    if (host == "localhost" || host == "[::1]" || loopbackIPv4(host)) return {};
    return common::Fail(fmt::format("{}{} would send the Mews tokens unencrypted; use https://", kKey, address),
                        common::ErrorKind::InvalidInput);
  }
  return common::Fail(fmt::format("{}{} is not an https:// address", kKey, address), common::ErrorKind::InvalidInput);
}

common::Result<Config> LoadConfig(const std::string& path) {
  auto text = common::ReadFile(path);
  if (!text) return common::Wrap("read config file", text.error());

  Config cfg;
  auto root = common::ParseOrderedJSON(*text);
  if (!root) return common::Wrap("parse config file", root.error());
  if (auto r = decode(*root, cfg); !r) {
    return common::Fail("parse config file: " + r.error().message + " at " +
                            common::TextPosition(*text, common::JSONOffsetOf(*text, *root, r.error().value)),
                        common::ErrorKind::InvalidInput);
  }

  // "https://api.mews.com/" names the same platform as without the slash.
  while (cfg.Mewsconn.MewsPlatformAddress.ends_with('/')) cfg.Mewsconn.MewsPlatformAddress.pop_back();

  const std::string& forwardTo = cfg.Mewsconn.CheckinAdminAddress;
  if (!forwardTo.empty() && !onThisMachine(forwardTo)) {
    return common::Fail(fmt::format(
        "mewsconn.checkin_admin_address: {} is not on this machine (127.0.0.0/8, localhost, [::1]); the check-in "
        "admin's key travels with every forward",
        forwardTo));
  }
  cfg.CheckinAdminCMNDApiURL = localURL(cfg.CMNDSoap.Listen) + "/cmnd-api.php";
  cfg.MewsconnCheckinAdminURL = forwardTo.empty() ? localURL(cfg.CheckinAdmin.Listen) : "http://" + forwardTo;
  cfg.MewsconnCheckinAdminAPIKey = cfg.CheckinAdmin.APIKey;
  cfg.CheckinAdminMewsconnURL = localURL(cfg.Mewsconn.Listen);
  cfg.MewsconnGatewayRoomStatusURL = localURL(cfg.CMNDSoap.Listen) + "/cmnd-room-status.php";

  cfg.DataDir = common::CleanPath(cfg.DataDir);
  return cfg;
}

}  // namespace velmaro::config
