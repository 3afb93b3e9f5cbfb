#include "common/route_wrappers.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velmaro::common {
namespace {

Response Reached(const Request& r) { return Response::Text(200, "reached " + r.method); }

Request Make(std::string method, std::optional<std::string> origin = std::nullopt, std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.path = r.target = "/x";
  if (origin) r.headers.emplace_back("Origin", *origin);
  r.body = std::move(body);
  return r;
}

TEST(KeyMatches, OnlyTheWholeNonEmptyKey) {
  struct Case {
    std::string presented, configured;
    bool want;
  };
  const Case kCases[] = {
      {"abc", "abc", true},
      {"abd", "abc", false},
      {"ab", "abc", false},
      {"abcd", "abc", false},
      {"", "", false},
      {"abc", "", false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.presented + " vs " + c.configured);
    EXPECT_EQ(KeyMatches(c.presented, c.configured), c.want);
  }
}

TEST(RequireAPIKey, RefusesEveryMethodWithoutTheKey) {
  struct Case {
    const char* name;
    const char* configured;
    const char* method;
    std::optional<std::string> headerName;
    std::string key;
    bool passes;
  };
  const Case kCases[] = {
      {"right key", "k", "GET", "X-API-Key", "k", true},
      {"header name in any case", "k", "POST", "x-api-KEY", "k", true},
      {"no header", "k", "GET", std::nullopt, "", false},
      {"wrong key", "k", "GET", "X-API-Key", "K", false},
      {"preflight needs the key too", "k", "OPTIONS", std::nullopt, "", false},
      {"empty configured key refuses an empty key", "", "GET", "X-API-Key", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Request r = Make(c.method);
    if (c.headerName) r.headers.emplace_back(*c.headerName, c.key);
    Response reply = RequireAPIKey(c.configured, Reached)(r);
    if (c.passes) {
      EXPECT_EQ(reply.body, std::string("reached ") + c.method);
    } else {
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(reply.body, "{\"error\":\"Invalid or missing API key\"}\n");
      EXPECT_EQ(FindHeader(reply.headers, "Content-Type"), "application/json");
    }
  }
}

TEST(WithCORS, AnswersPreflightsAndMarksEveryReply) {
  Handler gateway = WithCORS(
      {.allowMethods = "POST, OPTIONS", .allowHeaders = "Content-Type", .preflightContentType = "application/json"},
      Reached);
  Response preflight = gateway(Make("OPTIONS"));
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");
  const Headers kPreflight{{"Content-Type", "application/json"},
                           {"Access-Control-Allow-Origin", "*"},
                           {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                           {"Access-Control-Allow-Headers", "Content-Type"}};
  EXPECT_EQ(preflight.headers, kPreflight);

  Response post = gateway(Make("POST"));
  const Headers kPost{{"Content-Type", "text/plain; charset=utf-8"}, {"Access-Control-Allow-Origin", "*"}};
  EXPECT_EQ(post.body, "reached POST");
  EXPECT_EQ(post.headers, kPost);

  Handler everywhere = WithCORS({.allowMethods = "GET, POST, OPTIONS",
                                 .allowHeaders = "Content-Type, X-API-Key",
                                 .listsOnEveryReply = true,
                                 .preflightContentType = ""},
                                Reached);
  Response get = everywhere(Make("GET"));
  EXPECT_EQ(FindHeader(get.headers, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(FindHeader(get.headers, "Access-Control-Allow-Headers"), "Content-Type, X-API-Key");
  EXPECT_EQ(FindHeader(everywhere(Make("OPTIONS")).headers, "Content-Type"), std::nullopt);
}

TEST(OriginAllowed, OwnOriginsAndConfiguredOnes) {
  const OriginPolicy loopback{"127.0.0.1:8080", {}};
  const OriginPolicy named{"hotel-box:5000", {"https://pms.example.com/", "http://10.0.0.5:8000"}};
  const OriginPolicy v6{"[::1]:5001", {}};
  const OriginPolicy web{"127.0.0.1:80", {}};
  struct Case {
    const OriginPolicy* policy;
    const char* origin;
    bool want;
  };
  const Case kCases[] = {
      {&loopback, "http://127.0.0.1:8080", true},
      {&loopback, "http://localhost:8080", true},
      {&loopback, "http://[::1]:8080", true},
      {&loopback, "HTTP://LocalHost:8080", true},
      {&loopback, "http://127.0.0.1:08080", true},
      {&loopback, "http://127.0.0.1:8081", false},  // another local service
      {&loopback, "https://127.0.0.1:8080", false},
      {&loopback, "http://127.0.0.1", false},
      {&loopback, "http://evil.example:8080", false},  // a rebound name
      {&loopback, "null", false},
      {&loopback, "", false},
      {&loopback, "http://127.0.0.1:8080/", false},
      {&loopback, "http://user@127.0.0.1:8080", false},
      {&named, "http://hotel-box:5000", true},
      {&named, "http://localhost:5000", true},
      {&named, "https://pms.example.com", true},
      {&named, "https://pms.example.com:443", true},
      {&named, "http://pms.example.com", false},
      {&named, "http://10.0.0.5:8000", true},
      {&named, "http://10.0.0.5", false},
      {&v6, "http://[::1]:5001", true},
      {&v6, "http://127.0.0.1:5001", true},
      {&web, "http://localhost", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.origin) + " for " + c.policy->listen);
    EXPECT_EQ(OriginAllowed(*c.policy, c.origin), c.want);
  }
}

TEST(RequireAllowedOrigin, RefusesForeignPagesOnly) {
  const Response refusal = Response::JSON(403, Json{{"error", "Origin not allowed"}});
  Router router;
  router.Before(RequireAllowedOrigin({"127.0.0.1:5000", {"https://pms.example.com"}}, refusal))
      .Exact("/x",
             WithCORS({.allowMethods = "POST, OPTIONS", .allowHeaders = "Content-Type", .preflightContentType = ""},
                      Reached));
  struct Case {
    const char* name;
    const char* method;
    std::optional<std::string> origin;
    int status;
  };
  const Case kCases[] = {
      {"no Origin: scripts, services, webhooks", "POST", std::nullopt, 200},
      {"own page", "POST", "http://127.0.0.1:5000", 200},
      {"configured page", "POST", "https://pms.example.com", 200},
      {"configured page's preflight", "OPTIONS", "https://pms.example.com", 200},
      {"foreign page", "POST", "http://attacker.example", 403},
      {"foreign preflight", "OPTIONS", "http://attacker.example", 403},
      {"opaque origin", "POST", "null", 403},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Request r = Make(c.method, c.origin);
    Response reply = router.Dispatch(r);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "{\"error\":\"Origin not allowed\"}\n");
    }
  }
  // Not-found replies are covered too.
  Request elsewhere = Make("GET", "http://attacker.example");
  elsewhere.path = "/nowhere";
  EXPECT_EQ(router.Dispatch(elsewhere).status, 403);

  Handler wrapped = CheckOrigin({"127.0.0.1:5000", {}}, refusal, Reached);
  EXPECT_EQ(wrapped(Make("GET", "http://localhost:5000")).status, 200);
  EXPECT_EQ(wrapped(Make("GET", "http://localhost:5001")).status, 403);
}

TEST(JSONPost, ChecksMethodAndBodyOnce) {
  const JSONPostReplies replies{Response::Text(405, "no method"), Response::Text(400, "no body")};
  Handler first = JSONPost([](const Request&, const Json& body) { return Response::Text(200, body.dump()); }, replies);
  Handler whole = JSONPost([](const Request&, const Json& body) { return Response::Text(200, body.dump()); }, replies,
                           JSONBodyRule::WholeText);
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    std::string first;  // reply body with JSONBodyRule::FirstValue
    std::string whole;  // ... with JSONBodyRule::WholeText
  };
  const Case kCases[] = {
      {"object", "POST", R"({"a":1})", R"({"a":1})", R"({"a":1})"},
      {"null is an empty object", "POST", "null", "{}", "{}"},
      {"trailing text", "POST", R"({"a":1} tail)", R"({"a":1})", "no body"},
      {"empty body", "POST", "", "no body", "no body"},
      {"a list", "POST", "[1]", "no body", "no body"},
      {"not JSON", "POST", "a=1", "no body", "no body"},
      {"GET", "GET", R"({"a":1})", "no method", "no method"},
      {"OPTIONS", "OPTIONS", "", "no method", "no method"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Request r = Make(c.method, std::nullopt, c.body);
    EXPECT_EQ(first(r).body, c.first);
    EXPECT_EQ(whole(r).body, c.whole);
  }
}

}  // namespace
}  // namespace velmaro::common
