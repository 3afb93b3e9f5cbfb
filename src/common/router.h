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
  Router& Exact(std::string path, Handler handler);
  Router& Subtree(std::string prefix, Handler handler);
  Router& CatchAll(Handler handler);

  Response Dispatch(const Request& request) const;

 private:
  std::vector<std::pair<std::string, Handler>> exact_;
  std::vector<std::pair<std::string, Handler>> subtree_;
  Handler catchAll_;
  std::vector<Filter> filters_;
  Observer observer_;
};

}  // namespace velmaro::common
