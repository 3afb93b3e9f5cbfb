#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_message.h"

namespace velmaro::common {

using Handler = std::function<Response(const Request&)>;

// A handler that answers later: it runs on the I/O thread that read the
// request, must not block, and gives its reply through `reply` when it has
// it, from any thread (see Replier). The request lives only for the call:
// keep what is needed of it.
using DeferredHandler = std::function<void(const Request&, std::shared_ptr<Replier> reply)>;

// Where a route's handler runs. One that never waits on a peer (a fixed
// reply, a page, the receiver's log) answers on the I/O thread that read the
// request; one that may call a peer, or wait on what does, runs on the
// server's handler pool; a deferred one starts on the I/O thread and answers
// when it can (a long poll), holding no thread while it waits.
enum class Runs { Inline, OnPool, Deferred };

// A route's choice: the same for every request, or made per request (the
// action API, where only some actions call a peer). A choice per request
// must be cheap and must not wait.
class Placement {
 public:
  Placement(Runs runs) : runs_(runs) {}  // NOLINT(google-explicit-constructor): the route tables' column
  Placement(std::function<Runs(const Request&)> choose) : choose_(std::move(choose)) {}  // NOLINT
  Runs For(const Request& request) const { return choose_ ? choose_(request) : runs_; }

 private:
  Runs runs_ = Runs::OnPool;
  std::function<Runs(const Request&)> choose_;
};

// Dispatches on the method; methods not in the table go to `notAllowed`
// (405 "Method Not Allowed" in plain text when that is empty). HEAD goes to
// the GET entry when the table has one and no HEAD entry: the server drops the
// body when writing.
Handler ByMethod(std::vector<std::pair<std::string, Handler>> table, Handler notAllowed);

// A service's route table: exact paths first, then the longest subtree prefix
// (a prefix ending in '/' that takes every longer path under it), then the
// catch-all. Matching uses the decoded path.
class Router {
 public:
  // A check run before any route (the not-found reply included): a reply
  // stops the request there, nullopt lets it through.
  using Filter = std::function<std::optional<Response>(const Request&)>;

  // Called after every dispatch with the route that took the request (its
  // exact path, its subtree prefix, or "*" for the catch-all and for no
  // route), so counts stay bounded whatever paths clients send.
  using Observer = std::function<void(std::string_view route, const Request&, const Response&)>;

  // A check on a request's head, run as soon as its headers are in, before
  // any byte of its body is read (the request's body is empty then). A reply
  // is sent at once with "Connection: close" and the body is never read;
  // nullopt lets the request go on. Must not block (it runs on an I/O
  // thread). A client that asks for "100-continue" hears it only after every
  // check has passed.
  using HeadCheck = std::function<std::optional<Response>(const Request& head)>;

  // What the head checks made of a request's head.
  struct HeadVerdict {
    std::optional<Response> refusal;
    // The most body the request may have (the smallest limit of its rules),
    // or nullopt for the server's own limit.
    std::optional<std::size_t> maxBodyBytes;
  };

  Router& Before(Filter filter);
  Router& Observe(Observer observer);
  // A route without a placement runs on the pool.
  Router& Exact(std::string path, Handler handler);
  Router& Exact(std::string path, Placement where, Handler handler);
  Router& Subtree(std::string prefix, Handler handler);
  Router& Subtree(std::string prefix, Placement where, Handler handler);
  Router& CatchAll(Handler handler);
  Router& CatchAll(Placement where, Handler handler);
  // Deferred routes (Runs::Deferred).
  Router& Exact(std::string path, DeferredHandler handler);
  Router& Subtree(std::string prefix, DeferredHandler handler);
  // A route that answers some requests later and the others at once: where
  // `where` says Runs::Deferred, `deferred` takes the request, else `handler`
  // where `where` says.
  Router& Exact(std::string path, Placement where, Handler handler, DeferredHandler deferred);
  Router& Subtree(std::string prefix, Placement where, Handler handler, DeferredHandler deferred);

  // Rules on a request's head. `pattern` is an exact path, a prefix ending in
  // '/' (every path under it), or "*" (every path). Every matching rule
  // applies, in the order added; a server given this router runs them
  // before reading a body.
  Router& CheckHead(std::string pattern, HeadCheck check);
  // A body limit below the server's own (ServerLimits::maxBodyBytes): 413
  // as soon as Content-Length says more, or the bytes read pass it.
  Router& LimitBody(std::string pattern, std::size_t maxBytes);

  // The reply at once. A route that only answers later is waited for here
  // (for a server given a plain handler, and for tests).
  Response Dispatch(const Request& request) const;
  // Where the route that takes `request` runs (the pool without a route).
  Runs Where(const Request& request) const;
  // For a request that Where places Runs::Deferred: the filters, then the
  // route's deferred handler. The observer sees the reply when it is given
  // (with the request's head, not its body). An exception escaping the
  // handler before it replied answers 500.
  void DispatchDeferred(const Request& request, std::shared_ptr<Replier> reply) const;
  // The head rules that match `head`'s path.
  HeadVerdict CheckHead(const Request& head) const;
  // Whether any head rule is set (a server skips the look otherwise).
  bool HasHeadRules() const { return !headRules_.empty(); }

 private:
  struct Route {
    std::string path;
    Placement where;
    Handler handler;
    DeferredHandler deferred;
  };
  struct HeadRule {
    std::string pattern;
    HeadCheck check;
    std::size_t maxBodyBytes = 0;  // 0: no limit of its own
  };
  // The route that takes `request` (nullptr for none, with route "*").
  const Route* find(const Request& request, std::string_view& route) const;

  std::vector<Route> exact_;
  std::vector<Route> subtree_;
  std::optional<Route> catchAll_;
  std::vector<Filter> filters_;
  std::vector<HeadRule> headRules_;
  Observer observer_;
};

}  // namespace velmaro::common
