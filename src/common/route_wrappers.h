#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_message.h"
#include "common/json.h"
#include "common/router.h"

namespace velmaro::common {

// Wrappers that any service puts in its route table, so the table shows a
// route's whole contract (origin, key, CORS, method, body) and handlers start
// with their own work. Each takes the handler it guards and returns a handler;
// the outermost wrapper runs first.

// ---------------------------------------------------------------------------
// API key

// True when `presented` is non-empty and equals `configured` byte for byte.
// Compares SHA-256 digests in constant time, so neither the position of the
// first differing byte nor the key's length shows in the timing. An empty
// configured key matches nothing.
bool KeyMatches(std::string_view presented, std::string_view configured);

// The X-API-Key guard: 401 {"error": "Invalid or missing API key"} as JSON
// unless the request's first X-API-Key header (name in any letter case)
// matches `apiKey`; `next` does not run then. Every method is checked, OPTIONS
// included: put WithCORS outside the guard where preflights must pass without
// a key.
Handler RequireAPIKey(std::string apiKey, Handler next);

// ---------------------------------------------------------------------------
// CORS

struct CORSPolicy {
  std::string allowMethods;  // "Access-Control-Allow-Methods", e.g. "POST, OPTIONS"
  std::string allowHeaders;  // "Access-Control-Allow-Headers", e.g. "Content-Type"
  // Put the two lists on every reply, not only on the preflight answer.
  bool listsOnEveryReply = false;
  // "Content-Type" of the preflight answer; none when empty.
  std::string preflightContentType;
};

// Sets "Access-Control-Allow-Origin: *" (and the two lists when
// `listsOnEveryReply`) on every reply of `next`, after the handler's own
// headers. OPTIONS is answered here and `next` does not run: status 200, empty
// body, headers in the order Content-Type (when set), Allow-Origin,
// Allow-Methods, Allow-Headers.
Handler WithCORS(CORSPolicy policy, Handler next);

// ---------------------------------------------------------------------------
// Origin

struct OriginPolicy {
  // The service's listen address as configured ("127.0.0.1:8080",
  // "[::1]:5000", ":5001"); its host and port make the service's own origins.
  std::string listen;
  // Further origins a hotel serves its pages from ("https://pms.example.com").
  std::vector<std::string> allowed;
};

// Whether a browser page of `origin` may call the service. Its own origins are
// scheme http with host 127.0.0.1, localhost, [::1] or the listen host, and
// the listen port; `policy.allowed` adds more. Scheme and host compare without
// regard to letter case, a default port (80, 443) may be written or left out,
// a trailing '/' in a configured origin is ignored. "null" and anything that
// is not scheme://host[:port] is refused.
bool OriginAllowed(const OriginPolicy& policy, std::string_view origin);

// Refuses a request that carries an "Origin" header not allowed by `policy`
// with `refusal` (the service's usual error reply, status 403); requests
// without "Origin" (scripts, other services, webhooks through a proxy) pass
// unchanged. As a router filter it covers every route of a service, preflight
// and not-found replies included.
Router::Filter RequireAllowedOrigin(OriginPolicy policy, Response refusal);
// The same check around one handler.
Handler CheckOrigin(OriginPolicy policy, Response refusal, Handler next);

// ---------------------------------------------------------------------------
// JSON POST

struct JSONPostReplies {
  Response notAllowed;  // any method but POST
  Response badBody;     // the body is not one JSON object (see ReadJSONObject)
};

using JSONHandler = std::function<Response(const Request&, const Json& body)>;

// The opening lines of every JSON POST handler, once: any method but POST gets
// `replies.notAllowed`, a body that is not a JSON object `replies.badBody`;
// otherwise `next` runs with the parsed object.
Handler JSONPost(JSONHandler next, JSONPostReplies replies, JSONBodyRule rule = JSONBodyRule::FirstValue);

}  // namespace velmaro::common
