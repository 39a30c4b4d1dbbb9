#pragma once
// Path routing: literal segments, ":name" (one non-empty segment) and a final
// "*name" (the rest of the path). A literal beats a parameter at the same
// position. GET routes answer HEAD; a known path with another method gets 405
// with `Allow`. Routers merge and nest; layers wrap what is in the router when
// they are applied, so routes added later (the shutdown route) stay unwrapped.
#include "server/http/message.h"

#include <map>
#include <string>
#include <vector>

namespace vq_server::http {

class Router {
 public:
  Router& route(std::string_view method, std::string_view pattern, Handler handler);
  Router& get(std::string_view pattern, Handler h) { return route("GET", pattern, std::move(h)); }
  Router& post(std::string_view pattern, Handler h) { return route("POST", pattern, std::move(h)); }
  Router& put(std::string_view pattern, Handler h) { return route("PUT", pattern, std::move(h)); }
  Router& patch(std::string_view pattern, Handler h) { return route("PATCH", pattern, std::move(h)); }
  Router& del(std::string_view pattern, Handler h) { return route("DELETE", pattern, std::move(h)); }

  // Sets the request-body limit of every route now in the router.
  Router& body_limit(std::size_t bytes);
  Router& merge(Router other);
  Router& nest(std::string_view prefix, Router other);
  Router& fallback(Handler handler);
  // Wraps every route now in the router, their 405 answers, and the fallback.
  Router& layer(Layer layer);

  struct Match {
    const Handler* handler = nullptr;  // the route's handler (or 405, or fallback) with its layers
    std::size_t body_limit = kDefaultBodyLimit;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // Never fails: a path that matches nothing gets the fallback (a plain 404 without one).
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Segment {
    enum Kind { Literal, Param, Rest } kind;
    std::string text;  // literal text, or the parameter name
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::map<std::string, Handler, std::less<>> methods;  // already wrapped in the layers
    Handler not_allowed;                     // the 405 answer, wrapped likewise
    bool layered = false;
    std::size_t body_limit = kDefaultBodyLimit;
  };

  Route& route_for(std::string_view pattern);
  static std::vector<Segment> parse_pattern(std::string_view pattern);
  static bool matches(const Route& route, const std::vector<std::string_view>& parts,
                      std::vector<std::pair<std::string, std::string>>* params);
  static Handler wrap(Handler inner, const Layer& layer);
  static Handler method_not_allowed(const std::map<std::string, Handler, std::less<>>& methods);
  void reindex();

  std::vector<Route> routes_;
  Handler fallback_;
  // Positions in routes_, ascending: the routes whose first segment is a
  // literal, by that literal, and the others. A path is tried against its
  // first segment's routes and the others only, not the whole table.
  std::map<std::string, std::vector<std::size_t>, std::less<>> by_first_literal_;
  std::vector<std::size_t> open_first_;
};

}  // namespace vq_server::http
