/*
 * Builds a routing table from path patterns and resolves a method and path to one handler.
 * Patterns become Literal, Param and Rest segments. Routes keep their insertion order in routes_,
 * and reindex must follow every change to routes_ so that the first-literal index stays correct.
 * match walks the candidate routes in insertion order, keeps the most specific one that matches,
 * then fills its params and picks the method handler, GET for HEAD, the 405 answer or the
 * fallback. After layer, route() refuses new methods on the routes it wrapped.
 */
#include "server/http/router.h"

#include <algorithm>
#include <stdexcept>

namespace vq_server::http {

namespace {

// Gives "/a/b" -> [a,b], "/" -> [""] and "/a/" -> [a,""]. A path without a leading slash gives no
// parts, and a trailing slash adds an empty segment, so "/a/" does not match "/a".
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path.front() != '/') return parts;
  std::size_t start = 1;
  while (true) {
    std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The map is sorted by name, so {GET, POST} gives "GET,HEAD,POST": HEAD follows GET unless it has
// its own handler.
std::string allow_header(const std::map<std::string, Handler, std::less<>>& methods) {
  std::vector<std::string> names;
  for (const auto& [name, handler] : methods) {
    names.push_back(name);
    if (name == "GET" && !methods.contains("HEAD")) names.push_back("HEAD");
  }
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// A static is used because Match keeps a pointer to this handler, which must outlive every Match.
const Handler& plain_not_found() {
  static const Handler handler = [](Request&) -> asio::awaitable<Response> {
    co_return Response::empty(404);
  };
  return handler;
}

}  // namespace

std::vector<Router::Segment> Router::parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
  std::vector<Segment> segments;
  auto parts = split_path(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto part = parts[i];
    if (part.starts_with(':')) {
      segments.push_back({Segment::Param, std::string(part.substr(1))});
    } else if (part.starts_with('*')) {
      if (i + 1 != parts.size()) throw std::invalid_argument("'*' must be the last segment");
      segments.push_back({Segment::Rest, std::string(part.substr(1))});
    } else {
      segments.push_back({Segment::Literal, std::string(part)});
    }
  }
  return segments;
}

// Methods on the same pattern string share one route. The returned reference points into routes_,
// so it is only good until the next push_back.
Router::Route& Router::route_for(std::string_view pattern) {
  for (auto& r : routes_)
    if (r.pattern == pattern) return r;
  routes_.push_back(Route{std::string(pattern), parse_pattern(pattern), {}, {}, false, kDefaultBodyLimit});
  reindex();
  return routes_.back();
}

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
  auto& r = route_for(pattern);
  // A method added now would stay unwrapped while its siblings run inside the layers.
  if (r.layered)
    throw std::logic_error("adding a method to a route that already has layers: " + r.pattern);
  r.methods[std::string(method)] = std::move(handler);
  // The 405 handler is rebuilt on each addition so that Allow lists every method.
  r.not_allowed = method_not_allowed(r.methods);
  return *this;
}

// Only routes present now take the new limit; routes added later start at kDefaultBodyLimit.
Router& Router::body_limit(std::size_t bytes) {
  for (auto& r : routes_) r.body_limit = bytes;
  return *this;
}

// Only identical pattern strings conflict. "/a/:x" and "/a/:y" both stay, and match keeps the
// earlier-added one.
Router& Router::merge(Router other) {
  for (auto& r : other.routes_) {
    for (const auto& mine : routes_)
      if (mine.pattern == r.pattern)
        throw std::logic_error("overlapping route: " + r.pattern);
    routes_.push_back(std::move(r));
  }
  reindex();
  if (other.fallback_) fallback_ = std::move(other.fallback_);
  return *this;
}

void Router::reindex() {
  by_first_literal_.clear();
  open_first_.clear();
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    // front() is valid because a pattern must start with "/", so split_path always yields at least
    // one part.
    const Segment& first = routes_[i].segments.front();
    if (first.kind == Segment::Literal) by_first_literal_[first.text].push_back(i);
    else open_first_.push_back(i);
  }
}

Router& Router::nest(std::string_view prefix, Router other) {
  for (auto& r : other.routes_) {
    // With prefix "/api", "/users" becomes "/api/users" and "/" becomes "/api". The route is
    // re-parsed so its segments follow the new pattern.
    r.pattern = std::string(prefix) + (r.pattern == "/" ? "" : r.pattern);
    r.segments = parse_pattern(r.pattern);
  }
  other.fallback_ = nullptr;  // the root's fallback answers for every prefix
  return merge(std::move(other));
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::layer(Layer layer) {
  for (auto& r : routes_) {
    for (auto& [method, handler] : r.methods) handler = wrap(std::move(handler), layer);
    r.not_allowed = wrap(std::move(r.not_allowed), layer);
    r.layered = true;
  }
  // A plain 404 handler is created first so that paths matching nothing also pass through the
  // layer.
  if (!fallback_) {
    fallback_ = [](Request&) -> asio::awaitable<Response> { co_return Response::empty(404); };
  }
  fallback_ = wrap(std::move(fallback_), layer);
  return *this;
}

// Each wrap makes the previous handler `next`, so the layer applied last runs first.
Handler Router::wrap(Handler inner, const Layer& layer) {
  return [layer, next = std::move(inner)](Request& req) { return layer(req, next); };
}

Handler Router::method_not_allowed(const std::map<std::string, Handler, std::less<>>& methods) {
  return [allow = allow_header(methods)](Request&) -> asio::awaitable<Response> {
    auto r = Response::empty(405);
    r.headers.add("allow", allow);
    co_return r;
  };
}

bool Router::matches(const Route& route, const std::vector<std::string_view>& parts,
                     std::vector<std::pair<std::string, std::string>>* params) {
  const auto& segs = route.segments;
  std::size_t i = 0;
  for (; i < segs.size(); ++i) {
    const auto& seg = segs[i];
    if (seg.kind == Segment::Rest) {
      if (i >= parts.size()) return false;
      std::string rest;
      for (std::size_t j = i; j < parts.size(); ++j) rest += (j == i ? "" : "/") + std::string(parts[j]);
      if (rest.empty()) return false;
      if (params) params->emplace_back(seg.text, percent_decode(rest));
      return true;
    }
    if (i >= parts.size()) return false;
    if (seg.kind == Segment::Literal) {
      if (parts[i] != seg.text) return false;
    } else {
      if (parts[i].empty()) return false;
      if (params) params->emplace_back(seg.text, percent_decode(parts[i]));
    }
  }
  // Every path part must be consumed, so "/a/:x" rejects "/a/b/c".
  return i == parts.size();
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  auto parts = split_path(path);
  static const std::vector<std::size_t> kNone;
  const std::vector<std::size_t>* literal = &kNone;
  if (!parts.empty()) {
    if (auto it = by_first_literal_.find(parts.front()); it != by_first_literal_.end()) literal = &it->second;
  }
  const Route* best = nullptr;
  // The two lists walked together try the routes in the order they were added.
  for (std::size_t a = 0, b = 0; a < literal->size() || b < open_first_.size();) {
    // The next route comes from the literal list when the open list is used up or the literal list
    // holds the smaller position.
    const bool take_literal = b == open_first_.size() || (a < literal->size() && (*literal)[a] < open_first_[b]);
    const Route& r = routes_[take_literal ? (*literal)[a++] : open_first_[b++]];
    if (!matches(r, parts, nullptr)) continue;
    if (!best) {
      best = &r;
      continue;
    }
    // Prefer literal over parameter over rest at the first position they differ.
    for (std::size_t i = 0; i < std::min(r.segments.size(), best->segments.size()); ++i) {
      if (r.segments[i].kind != best->segments[i].kind) {
        if (r.segments[i].kind < best->segments[i].kind) best = &r;
        break;
      }
    }
  }

  Match m;
  if (!best) {
    // An unmatched path gets no params and the default body limit.
    m.handler = fallback_ ? &fallback_ : &plain_not_found();
    return m;
  }
  // The second call fills params only for the chosen route; the probing calls passed null.
  matches(*best, parts, &m.params);
  m.body_limit = best->body_limit;
  auto it = best->methods.find(method);
  if (it == best->methods.end() && method == "HEAD") it = best->methods.find("GET");
  // The pointer refers into the router's maps and stays valid while the router is unchanged.
  m.handler = it != best->methods.end() ? &it->second : &best->not_allowed;
  return m;
}

}  // namespace vq_server::http
