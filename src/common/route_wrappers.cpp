/*
 * Wraps handlers in checks and reply headers: each wrapper moves its settings and the next handler
 * into a lambda, which answers by itself or passes the request on. Origin checks compare canonical
 * strings: allowedOrigins prepares the permitted ones, and listed brings the request's origin into
 * the same form before looking for an equal one. RequireAllowedOrigin prepares that list once,
 * when the wrapper is built, and CheckOrigin reuses its filter; OriginAllowed prepares it anew on
 * each call.
 */
#include "common/route_wrappers.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "common/host_port.h"
#include "common/text.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace velmaro::common {

namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// The empty check is needed because all_of is true for an empty range.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "scheme://host:port" in lower case with the port always written, or
// nullopt when `origin` is not a serialised origin.
std::optional<std::string> canonicalOrigin(std::string_view origin) {
  std::string text = ToLowerASCII(origin);
  auto sep = text.find("://");
  // The opaque origin "null" has no "://" and ends here.
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  std::string scheme = text.substr(0, sep);
  std::string_view rest = std::string_view(text).substr(sep + 3);
  // An origin carries no path, query or user part. Even a lone trailing '/' is refused, so
  // allowedOrigins strips one from configured entries first.
  if (rest.empty() || rest.find_first_of("/?#@ \t") != std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::string_view port;
  // An IPv6 host holds colons of its own, so the port is looked for only behind the bracket:
  // "[::1]:5000" gives host "[::1]" and port "5000".
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (!allDigits(port)) return std::nullopt;
    }
  } else {
    auto colon = rest.find(':');
    // Without a colon the length is npos, which takes all of the rest. A colon with nothing behind
    // it fails allDigits below.
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      if (!allDigits(port)) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  std::string portText(port);
  if (portText.empty()) {
    if (scheme == "http") portText = "80";
    if (scheme == "https") portText = "443";
  }
  // "0080" and "80" name the same port.
  while (portText.size() > 1 && portText.front() == '0') portText.erase(0, 1);
  return scheme + "://" + std::string(host) + (portText.empty() ? "" : ":" + portText);
}

// Host (in brackets for IPv6, as in an origin) and port of a listen address;
// empty for an address the server could not bind.
std::pair<std::string, std::string> listenParts(std::string_view listen) {
  auto parts = SplitHostPort(listen);
  if (!parts) return {};
  // The brackets keep canonicalOrigin from taking the first colon of an IPv6 address for the port
  // separator.
  if (parts->host.find(':') != std::string::npos) parts->host = "[" + parts->host + "]";
  return {std::move(parts->host), std::move(parts->port)};
}

// The canonical origins of a policy, computed once per wrapper.
std::vector<std::string> allowedOrigins(const OriginPolicy& policy) {
  std::vector<std::string> out;
  auto [listenHost, listenPort] = listenParts(policy.listen);
  // An address that did not split leaves the port empty, so the service then gets no origins of
  // its own and only policy.allowed counts.
  if (allDigits(listenPort)) {
    std::vector<std::string> hosts{"127.0.0.1", "localhost", "[::1]"};
    // This may repeat one of the three above, which is harmless: listed only asks whether an equal
    // entry exists.
    if (!listenHost.empty()) hosts.push_back(listenHost);
    for (const auto& host : hosts) {
      if (auto c = canonicalOrigin("http://" + host + ":" + listenPort)) out.push_back(*c);
    }
  }
  // Works on a copy, as the slash is cut off in place. An entry that still has no canonical form
  // is left out without an error.
  for (std::string origin : policy.allowed) {
    if (origin.ends_with('/')) origin.pop_back();
    if (auto c = canonicalOrigin(origin)) out.push_back(*c);
  }
  return out;
}

bool listed(const std::vector<std::string>& origins, std::string_view origin) {
  auto c = canonicalOrigin(origin);
  return c && std::find(origins.begin(), origins.end(), *c) != origins.end();
}

}  // namespace

bool KeyMatches(std::string_view presented, std::string_view configured) {
  // Two empty strings have equal digests, so without this line an unset key would accept an empty
  // header.
  if (presented.empty() || configured.empty()) return false;
  auto a = digest(presented);
  auto b = digest(configured);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Handler RequireAPIKey(std::string apiKey, Handler next) {
  return [apiKey = std::move(apiKey), next = std::move(next)](const Request& request) {
    auto presented = request.Header("X-API-Key");
    if (!presented || !KeyMatches(*presented, apiKey)) {
      return Response::JSON(401, Json{{"error", "Invalid or missing API key"}});
    }
    return next(request);
  };
}

Handler WithCORS(CORSPolicy policy, Handler next) {
  return [policy = std::move(policy), next = std::move(next)](const Request& request) {
    Response reply;
    if (request.method == "OPTIONS") {
      if (!policy.preflightContentType.empty()) reply.SetHeader("Content-Type", policy.preflightContentType);
      reply.SetHeader("Access-Control-Allow-Origin", "*");
      reply.SetHeader("Access-Control-Allow-Methods", policy.allowMethods);
      reply.SetHeader("Access-Control-Allow-Headers", policy.allowHeaders);
      return reply;
    }
    // The assignment replaces the whole reply, so the CORS headers must be set after it.
    reply = next(request);
    reply.SetHeader("Access-Control-Allow-Origin", "*");
    if (policy.listsOnEveryReply) {
      reply.SetHeader("Access-Control-Allow-Methods", policy.allowMethods);
      reply.SetHeader("Access-Control-Allow-Headers", policy.allowHeaders);
    }
    return reply;
  };
}

bool OriginAllowed(const OriginPolicy& policy, std::string_view origin) {
  return listed(allowedOrigins(policy), origin);
}

Router::Filter RequireAllowedOrigin(OriginPolicy policy, Response refusal) {
  return [origins = allowedOrigins(policy),
          refusal = std::move(refusal)](const Request& request) -> std::optional<Response> {
    auto origin = request.Header("Origin");
    // Only a missing header passes unchecked; one that is present but malformed, or "null", is not
    // listed and gets the refusal.
    if (!origin || listed(origins, *origin)) return std::nullopt;
    return refusal;
  };
}

Handler CheckOrigin(OriginPolicy policy, Response refusal, Handler next) {
  return [check = RequireAllowedOrigin(std::move(policy), std::move(refusal)),
          next = std::move(next)](const Request& request) {
    // The optional belongs to this call, so moving out of it leaves the refusal stored in the
    // filter intact for later requests.
    if (auto refused = check(request)) return std::move(*refused);
    return next(request);
  };
}

Handler JSONPost(JSONHandler next, JSONPostReplies replies, JSONBodyRule rule) {
  return [next = std::move(next), replies = std::move(replies), rule](const Request& request) {
    // The method is tested before the body is parsed, so a GET with a malformed body gets
    // notAllowed, not badBody.
    if (request.method != "POST") return replies.notAllowed;
    auto body = ReadJSONObject(request.body, rule);
    if (!body) return replies.badBody;
    return next(request, *body);
  };
}

}  // namespace velmaro::common
