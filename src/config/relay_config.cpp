/*
 * Loads the relay's settings in three passes that must keep their order. LoadRelayConfig reads the
 * text, decode fills a RelayConfig whose member defaults stand for keys the file leaves out, and
 * check then judges the values, defaults included. Unknown keys only gather warning lines in the
 * same struct, while a failed step ends the load with its error, so a caller never sees a
 * half-read configuration.
 */
#include "config/relay_config.h"

#include <set>
#include <utility>

#include "common/files.h"
#include "common/json.h"
#include "common/trust_file.h"
#include "config/config.h"
#include "config/decode.h"

#include <fmt/format.h>

namespace velmaro::config {

namespace {

using common::OrderedJson;
using detail::Decoded;

// The ranges are spelled out, so the locale has no say and the bytes of a non-ASCII letter such as
// "é" fail.
bool nameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Appends one RelayHotel per array element and stops at the first wrong type, naming the place by
// index, as in "hotels[2].key". Ids and keys are not judged here, as check does that once all
// hotels are known.
Decoded decodeHotels(const OrderedJson& root, std::vector<RelayHotel>& hotels, std::vector<std::string>& unknown) {
  const OrderedJson* list = detail::FindKey(root, "hotels");
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) return detail::TypeError(*list, "hotels", "[]object");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string where = fmt::format("hotels[{}]", i);
    const OrderedJson& item = (*list)[i];
    if (!item.is_object()) return detail::TypeError(item, where, "object");
    RelayHotel hotel;
    // The fields point into this round's local hotel, so the list is built anew for each element
    // and is done with before the hotel is moved into the vector.
    const std::vector<detail::Field> fields = {
        {"enterprise_id", &hotel.EnterpriseID}, {"key", &hotel.Key}, {"name", &hotel.Name}};
    if (auto r = detail::DecodeObject(item, fields, where + "."); !r) return r;
    detail::NoteUnknownKeys(item, detail::KeysOf(fields), where + ".", unknown);
    hotels.push_back(std::move(hotel));
  }
  return {};
}

Decoded decode(const OrderedJson& root, RelayConfig& cfg) {
  if (!root.is_object()) return detail::TypeError(root, "config", "object");
  // Each target points at a member of cfg, so a key that is absent leaves the member's default in
  // place.
  const std::vector<detail::Field> fields = {{"listen", &cfg.Listen},
                                             {"tls_cert_file", &cfg.TLSCertFile},
                                             {"tls_key_file", &cfg.TLSKeyFile},
                                             {"webhook_token", &cfg.WebhookToken},
                                             {"metrics_key", &cfg.MetricsKey},
                                             {"nats_servers", &cfg.NATSServers},
                                             {"stream", &cfg.Stream},
                                             {"replicas", &cfg.Replicas},
                                             {"retention_days", &cfg.RetentionDays},
                                             {"duplicate_window_seconds", &cfg.DuplicateWindowSeconds},
                                             {"ack_wait_seconds", &cfg.AckWaitSeconds}};
  if (auto r = detail::DecodeObject(root, fields, ""); !r) return r;
  auto known = detail::KeysOf(fields);
  // A Field has no target for an array of objects, so "hotels" is read separately; without this
  // line it would be warned about as unknown.
  known.push_back("hotels");
  detail::NoteUnknownKeys(root, known, "", cfg.UnknownKeys);
  return decodeHotels(root, cfg.Hotels, cfg.UnknownKeys);
}

// Reports the first broken rule only. Later tests lean on earlier ones, so keep the order.
common::Result<void> check(const RelayConfig& cfg) {
  auto fail = [](std::string message) { return common::Fail(std::move(message), common::ErrorKind::InvalidInput); };
  if (auto r = CheckListenAddress("listen", cfg.Listen); !r) return r;
  if (cfg.WebhookToken.empty()) {
    return fail("webhook_token is empty: the relay is reached from the internet and takes only Mews's posts");
  }
  // An empty metrics_key is allowed and turns /metrics off; equal values would let the webhook's
  // token open the metrics too.
  if (!cfg.MetricsKey.empty() && cfg.MetricsKey == cfg.WebhookToken) {
    return fail("metrics_key is the webhook_token: give /metrics a key of its own");
  }
  if (cfg.NATSServers.empty()) return fail("nats_servers is empty: name the NATS servers of the cluster");
  if (cfg.Stream.empty() || cfg.Stream.size() > 64 ||
      cfg.Stream.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") !=
          std::string::npos) {
    return fail(fmt::format("stream: \"{}\" is not a stream name (letters, digits, '-', '_')", cfg.Stream));
  }
  if (cfg.Replicas < 1 || cfg.Replicas > 5) return fail(fmt::format("replicas: {} is not 1 to 5", cfg.Replicas));
  if (cfg.RetentionDays < 1 || cfg.RetentionDays > 3650) {
    return fail(fmt::format("retention_days: {} is not 1 to 3650", cfg.RetentionDays));
  }
  // The retention is already known to be 1 to 3650 days, so the product cannot overflow. The
  // default of 7 days allows a window of up to 604800 seconds.
  if (cfg.DuplicateWindowSeconds < 0 || cfg.DuplicateWindowSeconds > cfg.RetentionDays * 24 * 3600) {
    return fail(fmt::format("duplicate_window_seconds: {} is not 0 to the retention", cfg.DuplicateWindowSeconds));
  }
  if (cfg.AckWaitSeconds < 1 || cfg.AckWaitSeconds > 3600) {
    return fail(fmt::format("ack_wait_seconds: {} is not 1 to 3600", cfg.AckWaitSeconds));
  }
  // Comparing the two empty() results is true exactly when one file is named and the other is not.
  if (cfg.TLSCertFile.empty() != cfg.TLSKeyFile.empty()) {
    return fail("tls_cert_file and tls_key_file: set both for HTTPS, or neither");
  }
  std::set<std::string> ids;
  std::set<std::string> keys;
  for (std::size_t i = 0; i < cfg.Hotels.size(); ++i) {
    const auto& hotel = cfg.Hotels[i];
    if (!ValidEnterpriseID(hotel.EnterpriseID)) {
      return fail(fmt::format("hotels[{}].enterprise_id: not an EnterpriseId (1 to 64 letters, digits, '-', '_')", i));
    }
    // insert gives false in second when the value is already in the set, so the error names the
    // later of the two hotels.
    if (!ids.insert(hotel.EnterpriseID).second) {
      return fail(fmt::format("hotels[{}].enterprise_id: {} is listed twice", i, hotel.EnterpriseID));
    }
    if (hotel.Key.empty()) return fail(fmt::format("hotels[{}].key is empty", i));
    // The message gives only the index, since the key is a secret and errors may end up in a log.
    if (!keys.insert(hotel.Key).second) {
      return fail(fmt::format("hotels[{}].key is the key of another hotel: each hotel needs its own", i));
    }
  }
  return {};
}

}  // namespace

bool ValidEnterpriseID(std::string_view id) {
  // The empty id needs its own test because the loop below would let it pass.
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    if (!nameCharacter(c)) return false;
  }
  return true;
}

std::string ShownNATSServer(std::string_view url) {
  const auto scheme = url.find("://");
  const auto start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto at = url.find('@', start);
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***@" + std::string(url.substr(at + 1));
}

common::Result<RelayConfig> LoadRelayConfig(const std::string& path) {
  auto text = common::ReadFile(path);
  if (!text) return common::Wrap("read config file", text.error());
  RelayConfig cfg;
  if (auto r = detail::DecodeFile(*text, [&cfg](const OrderedJson& root) { return decode(root, cfg); }); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = check(cfg); !r) return std::unexpected(r.error());
  // Without TLS there is no certificate to look at. When one is named, check has already made sure
  // that a key file is named with it.
  if (!cfg.TLSCertFile.empty()) {
    if (auto r = common::CheckTrustFile(cfg.TLSCertFile); !r) return common::Wrap("tls_cert_file", r.error());
  }
  return cfg;
}

}  // namespace velmaro::config
