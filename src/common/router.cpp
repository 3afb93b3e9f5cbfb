#include "common/router.h"

namespace velmaro::common {

Handler ByMethod(std::vector<std::pair<std::string, Handler>> table, Handler notAllowed) {
  return [table = std::move(table), notAllowed = std::move(notAllowed)](const Request& request) -> Response {
    const Handler* get = nullptr;
    for (const auto& [method, handler] : table) {
      if (method == request.method) return handler(request);
      if (method == "GET") get = &handler;
    }
    if (request.method == "HEAD" && get != nullptr) return (*get)(request);
    if (notAllowed) return notAllowed(request);
    return Response::Text(405, "Method Not Allowed\n");
  };
}

Router& Router::Before(Filter filter) {
  filters_.push_back(std::move(filter));
  return *this;
}

Router& Router::Exact(std::string path, Handler handler) {
  exact_.emplace_back(std::move(path), std::move(handler));
  return *this;
}

Router& Router::Subtree(std::string prefix, Handler handler) {
  subtree_.emplace_back(std::move(prefix), std::move(handler));
  return *this;
}

Router& Router::CatchAll(Handler handler) {
  catchAll_ = std::move(handler);
  return *this;
}

Response Router::Dispatch(const Request& request) const {
  for (const auto& filter : filters_) {
    if (auto refused = filter(request)) return std::move(*refused);
  }
  for (const auto& [path, handler] : exact_) {
    if (path == request.path) return handler(request);
  }
  const Handler* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& [prefix, handler] : subtree_) {
    if (request.path.starts_with(prefix) && (best == nullptr || prefix.size() > bestLength)) {
      best = &handler;
      bestLength = prefix.size();
    }
  }
  if (best != nullptr) return (*best)(request);
  if (catchAll_) return catchAll_(request);
  return Response::NotFound();
}

}  // namespace velmaro::common
