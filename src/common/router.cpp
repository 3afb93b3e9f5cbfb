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

Router& Router::Observe(Observer observer) {
  observer_ = std::move(observer);
  return *this;
}

Response Router::Dispatch(const Request& request) const {
  std::string_view route = "*";
  const Handler* handler = catchAll_ ? &catchAll_ : nullptr;
  bool exact = false;
  for (const auto& [path, h] : exact_) {
    if (path == request.path) {
      route = path;
      handler = &h;
      exact = true;
      break;
    }
  }
  std::size_t bestLength = 0;
  for (const auto& [prefix, h] : subtree_) {
    if (!exact && request.path.starts_with(prefix) && prefix.size() > bestLength) {
      route = prefix;
      handler = &h;
      bestLength = prefix.size();
    }
  }
  auto reply = [&]() -> Response {
    for (const auto& filter : filters_) {
      if (auto refused = filter(request)) return std::move(*refused);
    }
    return handler != nullptr ? (*handler)(request) : Response::NotFound();
  }();
  if (observer_) observer_(route, request, reply);
  return reply;
}

}  // namespace velmaro::common
