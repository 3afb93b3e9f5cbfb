#include "config/config.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/files.h"
#include "common/json.h"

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

std::string typeName(const OrderedJson& v) {
  if (v.is_number()) return "number " + v.dump();
  return v.type_name();
}

common::Result<void> typeError(const OrderedJson& v, std::string_view where, std::string_view type) {
  return common::Fail("cannot unmarshal " + typeName(v) + " into \"" + std::string(where) + "\" of type " +
                      std::string(type));
}

struct Field {
  std::string_view key;
  std::variant<std::string*, bool*, int64_t*> target;
};

common::Result<void> decodeField(const OrderedJson& v, const Field& f, const std::string& where) {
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
  }
  return {};
}

// Applies the keys of one object. Absent and null keys keep the default;
// unknown keys are ignored.
common::Result<void> decodeObject(const OrderedJson& obj, const std::vector<Field>& fields, const std::string& prefix) {
  for (const auto& f : fields) {
    const OrderedJson* v = findKey(obj, f.key);
    if (v == nullptr || v->is_null()) continue;
    if (auto r = decodeField(*v, f, prefix + std::string(f.key)); !r) return r;
  }
  return {};
}

common::Result<void> decodeSection(const OrderedJson& root, std::string_view name, const std::vector<Field>& fields) {
  const OrderedJson* section = findKey(root, name);
  if (section == nullptr || section->is_null()) return {};
  if (!section->is_object()) return typeError(*section, name, "object");
  return decodeObject(*section, fields, std::string(name) + ".");
}

common::Result<void> decode(const OrderedJson& root, Config& cfg) {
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
                              {"cmnd_ca_file", &c.CMNDCAFile}});
      !r)
    return r;
  if (auto r = decodeSection(root, "checkin_admin",
                             {{"listen", &a.Listen},
                              {"api_key", &a.APIKey},
                              {"fail_on_missing_mapping", &a.FailOnMissingMapping},
                              {"auto_create_mapping", &a.AutoCreateMapping},
                              {"log_retention_days", &a.LogRetentionDays},
                              {"debug", &a.Debug}});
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
                        {"api_key", &m.APIKey}});
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// rest is the useful part.
std::string parseDetail(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

std::string dataFile(const std::string& dataDir, std::string_view name) {
  if (dataDir.empty()) return std::string(name);
  return CleanPath(dataDir + kSeparator + std::string(name));
}

bool isSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

}  // namespace

std::string CleanPath(const std::string& input) {
  std::string volume;
  std::string_view path = input;
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    volume = std::string(path.substr(0, 2));
    path.remove_prefix(2);
  }
#endif
  if (path.empty()) return volume + ".";
  const bool rooted = isSeparator(path[0]);
  const std::size_t n = path.size();
  std::string out;
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[:dotdot] is the part ".." can no longer remove
  if (rooted) {
    out += kSeparator;
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (isSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSeparator(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && !isSeparator(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += kSeparator;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += kSeparator;
      for (; r < n && !isSeparator(path[r]); ++r) out += path[r];
    }
  }
  if (out.empty()) out = ".";
  return volume + out;
}

std::string Config::MappingsFile() const { return dataFile(DataDir, "room_mappings.json"); }
std::string Config::ActivityFile() const { return dataFile(DataDir, "activity.json"); }
std::string Config::StateFilePath() const { return dataFile(DataDir, "cmnd-room-state.json"); }
std::string Config::SyncedStateFile() const { return dataFile(DataDir, "synced_state.json"); }

common::Result<Config> LoadConfig(const std::string& path) {
  auto text = common::ReadFile(path);
  if (!text) return common::Wrap("read config file", text.error());

  Config cfg;
  OrderedJson root;
  try {
    root = OrderedJson::parse(*text);
  } catch (const OrderedJson::exception& e) {
    return common::Fail("parse config file: " + parseDetail(e));
  }
  if (auto r = decode(root, cfg); !r) return common::Wrap("parse config file", r.error());

  cfg.CheckinAdminCMNDApiURL = "http://" + cfg.CMNDSoap.Listen + "/cmnd-api.php";
  cfg.MewsconnCheckinAdminURL = "http://" + cfg.CheckinAdmin.Listen;
  cfg.MewsconnCheckinAdminAPIKey = cfg.CheckinAdmin.APIKey;
  cfg.CheckinAdminMewsconnURL = "http://" + cfg.Mewsconn.Listen;

  cfg.DataDir = CleanPath(cfg.DataDir);
  return cfg;
}

}  // namespace velmaro::config
