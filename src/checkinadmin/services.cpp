#include "checkinadmin/services.h"

#include <array>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace velmaro::checkinadmin {

namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

}  // namespace

common::Result<common::Json> readJSON(const common::Request& request) {
  if (request.body.empty()) return common::Fail("no body");
  auto value = common::ParseFirstJSON(request.body);
  if (!value) return common::Fail("invalid JSON");
  // Decoding null into a map leaves an empty map: callers see no fields.
  if (value->is_null()) return common::Json::object();
  if (!value->is_object()) return common::Fail("JSON value is not an object");
  return std::move(*value);
}

common::Json resultField(const common::Json& result, std::string_view key) {
  if (!result.is_object()) return common::Json();
  auto it = result.find(key);
  return it == result.end() ? common::Json() : *it;
}

bool resultSucceeded(const common::Json& result) {
  auto success = resultField(result, "success");
  return success.is_boolean() && success.get<bool>();
}

common::Response errorReply(int status, std::string_view message) {
  return writeJSON(status, common::Json{{"error", message}});
}

common::Response methodNotAllowed() { return errorReply(405, "Method not allowed"); }

bool KeyMatches(std::string_view presented, std::string_view configured) {
  if (presented.empty() || configured.empty()) return false;
  auto a = digest(presented);
  auto b = digest(configured);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

common::Handler requireKey(std::string apiKey, common::Handler next) {
  return [apiKey = std::move(apiKey), next = std::move(next)](const common::Request& request) {
    auto presented = request.Header("X-API-Key");
    if (!presented || !KeyMatches(*presented, apiKey)) return errorReply(401, "Invalid or missing API key");
    return next(request);
  };
}

}  // namespace velmaro::checkinadmin
