/*
 * Matches a request's path to a route and runs its handler, with filters before it and an observer
 * told of the reply. The setters append to or replace plain members without a lock, so the table
 * must be complete before threads dispatch through it. CheckHead needs only the path and headers;
 * Where tells a caller where to run a request, and Dispatch or DispatchDeferred then answers it.
 * Those last three share find, so they agree on the route for the same path.
 */
#include "common/router.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "common/log.h"

namespace velmaro::common {

// Methods compare by exact letter case, and the first entry for a method wins.
Handler ByMethod(std::vector<std::pair<std::string, Handler>> table, Handler notAllowed) {
  return [table = std::move(table), notAllowed = std::move(notAllowed)](const Request& request) -> Response {
    const Handler* get = nullptr;
    for (const auto& [method, handler] : table) {
      if (method == request.method) return handler(request);
      if (method == "GET") get = &handler;
    }
    // Reached only after the whole table is searched, so a HEAD entry wins even when it stands
    // after GET.
    if (request.method == "HEAD" && get != nullptr) return (*get)(request);
    if (notAllowed) return notAllowed(request);
    return Response::Text(405, "Method Not Allowed\n");
  };
}

namespace {

// Turns an exception into a 500 reply, so that nothing thrown by the handler reaches the calling
// thread.
void RunDeferred(const DeferredHandler& handler, const Request& request, std::shared_ptr<Replier> reply) {
  try {
    // Passes a copy of the pointer: `reply` must still be set in the catch branches.
    handler(request, reply);
  } catch (const std::exception& e) {
    Logf("http: handler for {} {} failed: {}", request.method, request.path, e.what());
    reply->Reply(Response::Text(500, "Internal Server Error\n"));
  } catch (...) {
    Logf("http: handler for {} {} failed", request.method, request.path);
    reply->Reply(Response::Text(500, "Internal Server Error\n"));
  }
}

// A deferred route asked for its reply at once (by a server given a plain
// handler, or by a test): waits here until the reply is given.
Response AwaitDeferred(const DeferredHandler& handler, const Request& request) {
  // Shared by this call and the replier's callback, because the handler may keep the replier after
  // the wait here has ended.
  struct Slot {
    std::mutex mu;
    std::condition_variable given;
    std::optional<Response> reply;
  };
  auto slot = std::make_shared<Slot>();
  RunDeferred(handler, request, std::make_shared<Replier>([slot](Response r) {
                std::lock_guard lock(slot->mu);
                slot->reply = std::move(r);
                slot->given.notify_all();
              }));
  // Locked only after RunDeferred returns: a handler that replies during the call takes the same
  // mutex on this thread.
  std::unique_lock lock(slot->mu);
  // The predicate covers a reply given before the wait began, as well as spurious wakeups. This
  // thread is blocked meanwhile, so a later reply must come from another one.
  slot->given.wait(lock, [&] { return slot->reply.has_value(); });
  return std::move(*slot->reply);
}

}  // namespace

Router& Router::Before(Filter filter) {
  filters_.push_back(std::move(filter));
  return *this;
}

Router& Router::Exact(std::string path, Handler handler) {
  return Exact(std::move(path), Runs::OnPool, std::move(handler));
}

Router& Router::Exact(std::string path, Placement where, Handler handler) {
  exact_.push_back({std::move(path), std::move(where), std::move(handler), nullptr});
  return *this;
}

Router& Router::Exact(std::string path, DeferredHandler handler) {
  // The plain handler stays empty, which is what makes Dispatch wait for the deferred one.
  return Exact(std::move(path), Runs::Deferred, nullptr, std::move(handler));
}

Router& Router::Exact(std::string path, Placement where, Handler handler, DeferredHandler deferred) {
  exact_.push_back({std::move(path), std::move(where), std::move(handler), std::move(deferred)});
  return *this;
}

Router& Router::Subtree(std::string prefix, Handler handler) {
  return Subtree(std::move(prefix), Runs::OnPool, std::move(handler));
}

Router& Router::Subtree(std::string prefix, Placement where, Handler handler) {
  subtree_.push_back({std::move(prefix), std::move(where), std::move(handler), nullptr});
  return *this;
}

Router& Router::Subtree(std::string prefix, DeferredHandler handler) {
  return Subtree(std::move(prefix), Runs::Deferred, nullptr, std::move(handler));
}

Router& Router::Subtree(std::string prefix, Placement where, Handler handler, DeferredHandler deferred) {
  subtree_.push_back({std::move(prefix), std::move(where), std::move(handler), std::move(deferred)});
  return *this;
}

Router& Router::CheckHead(std::string pattern, HeadCheck check) {
  headRules_.push_back({std::move(pattern), std::move(check), 0});
  return *this;
}

Router& Router::LimitBody(std::string pattern, std::size_t maxBytes) {
  // A limit is a head rule with no check. A `maxBytes` of 0 sets no limit, as CheckHead skips it.
  headRules_.push_back({std::move(pattern), nullptr, maxBytes});
  return *this;
}

Router& Router::CatchAll(Handler handler) { return CatchAll(Runs::OnPool, std::move(handler)); }

Router& Router::CatchAll(Placement where, Handler handler) {
  // There is one catch-all: a later call replaces the earlier one.
  catchAll_ = Route{"*", std::move(where), std::move(handler), nullptr};
  return *this;
}

Router& Router::Observe(Observer observer) {
  observer_ = std::move(observer);
  return *this;
}

// `route` is set to a view of the stored path or of the literal "*", and the result points into
// the route vectors, so adding routes invalidates both. Of two equal exact paths, the first added
// wins.
const Router::Route* Router::find(const Request& request, std::string_view& route) const {
  for (const auto& r : exact_) {
    if (r.path == request.path) {
      route = r.path;
      return &r;
    }
  }
  const Route* best = nullptr;
  for (const auto& r : subtree_) {
    // With "/a/" and "/a/b/", the path "/a/b/c" takes "/a/b/" (5 characters against 3). Equal
    // prefixes keep the first added, as the comparison is strict.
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
  // Looked up before the filters run, so the observer gets the real route for a refused request
  // too.
  const Route* found = find(request, route);
  auto reply = [&]() -> Response {
    for (const auto& filter : filters_) {
      if (auto refused = filter(request)) return std::move(*refused);
    }
    if (found == nullptr) return Response::NotFound();
    // A route with both handlers uses the plain one here, whatever its placement says.
    if (found->handler) return found->handler(request);
    return found->deferred ? AwaitDeferred(found->deferred, request) : Response::NotFound();
  }();
  if (observer_) observer_(route, request, reply);
  return reply;
}

Runs Router::Where(const Request& request) const {
  std::string_view route;
  const Route* found = find(request, route);
  if (found == nullptr) return Runs::OnPool;
  // Asks only the placement; no filter has run yet, so a request that a filter will refuse is
  // placed like any other.
  const Runs runs = found->where.For(request);
  // A deferred placement without a deferred handler answers on the pool.
  return runs == Runs::Deferred && !found->deferred ? Runs::OnPool : runs;
}

void Router::DispatchDeferred(const Request& request, std::shared_ptr<Replier> reply) const {
  std::string_view route;
  const Route* found = find(request, route);
  if (observer_) {
    // The observer's view of the request, kept until the reply: its head.
    auto head = std::make_shared<Request>(Request{.method = request.method,
                                                  .target = request.target,
                                                  .path = request.path,
                                                  .rawQuery = request.rawQuery,
                                                  .headers = request.headers,
                                                  .body = {}});
    // Set before the handler starts, since it may reply at once. The callback owns copies of the
    // observer, route and head, because the reply may come after `request` is gone.
    reply->BeforeReply(
        [observer = observer_, route = std::string(route), head](const Response& r) { observer(route, *head, r); });
  }
  // Filters run inside the guarded call, so one that throws also answers 500. Capturing `this` and
  // `found` is enough because RunDeferred calls this lambda before it returns; only the route's
  // own handler may go on later.
  RunDeferred(
      [this, found](const Request& r, std::shared_ptr<Replier> replier) {
        for (const auto& filter : filters_) {
          if (auto refused = filter(r)) {
            replier->Reply(std::move(*refused));
            return;
          }
        }
        if (found != nullptr && found->deferred) return found->deferred(r, std::move(replier));
        replier->Reply(found != nullptr && found->handler ? found->handler(r) : Response::NotFound());
      },
      request, std::move(reply));
}

Router::HeadVerdict Router::CheckHead(const Request& head) const {
  HeadVerdict verdict;
  for (const auto& rule : headRules_) {
    // "/a/" matches "/a/" and "/a/b" but not "/a"; a pattern without the final '/' matches its own
    // path only.
    const bool matches = rule.pattern == "*" || rule.pattern == head.path ||
                         (rule.pattern.ends_with('/') && head.path.starts_with(rule.pattern));
    if (!matches) continue;
    if (rule.maxBodyBytes > 0) {
      // The smallest limit wins in any order: 1000 then 200 gives min(1000, 1000) = 1000, then
      // min(1000, 200) = 200.
      verdict.maxBodyBytes = std::min(verdict.maxBodyBytes.value_or(rule.maxBodyBytes), rule.maxBodyBytes);
    }
    if (rule.check) {
      // The first refusal ends the search, so later checks don't run and later limits are not in
      // the verdict.
      if (auto refused = rule.check(head)) {
        verdict.refusal = std::move(refused);
        return verdict;
      }
    }
  }
  return verdict;
}

}  // namespace velmaro::common
