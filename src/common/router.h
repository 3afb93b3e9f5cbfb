#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_message.h"

namespace velmaro::common {

using Handler = std::function<Response(const Request&)>;

// Where a route's handler runs. One that never waits on a peer (a fixed
// reply, a page, the receiver's log) answers on the I/O thread that read the
// request; one that may call a peer, or wait on what does, runs on the
// server's handler pool.
enum class Runs { Inline, OnPool };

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

  Router& Before(Filter filter);
  Router& Observe(Observer observer);
  // A route without a placement runs on the pool.
  Router& Exact(std::string path, Handler handler);
  Router& Exact(std::string path, Placement where, Handler handler);
  Router& Subtree(std::string prefix, Handler handler);
  Router& Subtree(std::string prefix, Placement where, Handler handler);
  Router& CatchAll(Handler handler);
  Router& CatchAll(Placement where, Handler handler);

  Response Dispatch(const Request& request) const;
  // Where the route that takes `request` runs (the pool without a route).
  Runs Where(const Request& request) const;

 private:
  struct Route {
    std::string path;
    Placement where;
    Handler handler;
  };
  // The route that takes `request` (nullptr for none, with route "*").
  const Route* find(const Request& request, std::string_view& route) const;

  std::vector<Route> exact_;
  std::vector<Route> subtree_;
  std::optional<Route> catchAll_;
  std::vector<Filter> filters_;
  Observer observer_;
};

}  // namespace velmaro::common
