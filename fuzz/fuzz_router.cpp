// A request target as the server takes it apart (the strict path decoding,
// the query) and a route table like the services' dispatching it; the form
// encoder's output must decode back to what was encoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/http_message.h"
#include "common/router.h"

using namespace velmaro::common;

namespace {

Handler answer(std::string route) {
  return [route = std::move(route)](const Request& request) {
    // An exact route sees only its own path, a subtree only paths under it.
    if (route.back() == '/' ? !request.path.starts_with(route) : request.path != route) {
      std::abort();
    }
    return Response::Text(200, route);
  };
}

const Router& router() {
  static const Router table = [] {
    Router r;
    r.Before([](const Request& request) -> std::optional<Response> {
       if (request.Query("block").has_value()) return Response::Text(403, "blocked");
       return std::nullopt;
     })
        .Observe([](std::string_view route, const Request&, const Response&) {
          if (route.empty()) std::abort();
        })
        .Exact("/health", answer("/health"))
        .Exact("/api/mappings", answer("/api/mappings"))
        .Subtree("/api/mappings/", answer("/api/mappings/"))
        .Subtree("/api/activity/", answer("/api/activity/"))
        .Exact("/webhook/mews", ByMethod({{"POST", answer("/webhook/mews")}}, nullptr));
    return r;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static constexpr std::string_view kMethods[] = {"GET", "POST", "HEAD", "OPTIONS", "PUT", "DELETE"};
  const std::string_view method = size > 0 ? kMethods[data[0] % std::size(kMethods)] : "GET";
  const std::string_view target = size > 0 ? input.substr(1) : input;

  // Form encoding and decoding agree on any text.
  if (PercentDecode(FormEncode({{"k", std::string(target)}}).substr(2), true) != target) std::abort();

  auto query = target.find('?');
  auto path = DecodePath(target.substr(0, query));
  // What decodes strictly decodes the same leniently.
  if (path && *path != PercentDecode(target.substr(0, query))) std::abort();
  (void)PercentDecode(target, true);
  if (!path) return 0;  // the server answers 400 itself

  Request request;
  request.method = std::string(method);
  request.target = std::string(target);
  request.path = std::move(*path);
  if (query != std::string_view::npos) request.rawQuery = std::string(target.substr(query + 1));
  (void)request.Query("Token");
  (void)request.Query("");
  (void)router().Dispatch(request);
  return 0;
}
