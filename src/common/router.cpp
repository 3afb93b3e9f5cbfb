/*
 * Holds a service's routes and sends each request to one of them. Dispatch picks the route with
 * find, runs the filters in the order they were added, then the handler, and last shows the reply
 * to the observer. Where repeats the same lookup without running the handler. The adding methods
 * change the table without a lock, so finish them before several threads dispatch.
 */
#include "common/router.h"

namespace velmaro::common {

Handler ByMethod(std::vector<std::pair<std::string, Handler>> table, Handler notAllowed) {
  return [table = std::move(table), notAllowed = std::move(notAllowed)](const Request& request) -> Response {
    const Handler* get = nullptr;
    for (const auto& [method, handler] : table) {
      if (method == request.method) return handler(request);
      // Only remembered here, because a HEAD entry further down the table must win over GET.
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
  return Exact(std::move(path), Runs::OnPool, std::move(handler));
}

Router& Router::Exact(std::string path, Placement where, Handler handler) {
  exact_.push_back({std::move(path), std::move(where), std::move(handler)});
  return *this;
}

Router& Router::Subtree(std::string prefix, Handler handler) {
  return Subtree(std::move(prefix), Runs::OnPool, std::move(handler));
}

Router& Router::Subtree(std::string prefix, Placement where, Handler handler) {
  subtree_.push_back({std::move(prefix), std::move(where), std::move(handler)});
  return *this;
}

Router& Router::CatchAll(Handler handler) { return CatchAll(Runs::OnPool, std::move(handler)); }

Router& Router::CatchAll(Placement where, Handler handler) {
  catchAll_ = Route{"*", std::move(where), std::move(handler)};
  return *this;
}

Router& Router::Observe(Observer observer) {
  observer_ = std::move(observer);
  return *this;
}

const Router::Route* Router::find(const Request& request, std::string_view& route) const {
  // The first of two equal paths wins, since later ones are merely appended.
  for (const auto& r : exact_) {
    if (r.path == request.path) {
      route = r.path;
      return &r;
    }
  }
  const Route* best = nullptr;
  for (const auto& r : subtree_) {
    // For "/api/v1/x", the prefix "/api/v1/" (8 characters) beats "/api/" (5) whatever their order
    // in the table.
    if (request.path.starts_with(r.path) && (best == nullptr || r.path.size() > best->path.size())) best = &r;
  }
  if (best != nullptr) {
    route = best->path;
    return best;
  }
  route = "*";
  return catchAll_ ? &*catchAll_ : nullptr;
}

Response Router::Dispatch(const Request& request) const {
  std::string_view route;
  const Route* found = find(request, route);
  // Run as a lambda so that a filter's early return still reaches the observer below, under the
  // route found above.
  auto reply = [&]() -> Response {
    for (const auto& filter : filters_) {
      if (auto refused = filter(request)) return std::move(*refused);
    }
    // A route registered with an empty handler answers not-found, as calling an empty
    // std::function would throw.
    return found != nullptr && found->handler ? found->handler(request) : Response::NotFound();
  }();
  if (observer_) observer_(route, request, reply);
  return reply;
}

Runs Router::Where(const Request& request) const {
  std::string_view route;
  const Route* found = find(request, route);
  return found != nullptr ? found->where.For(request) : Runs::OnPool;
}

}  // namespace velmaro::common
