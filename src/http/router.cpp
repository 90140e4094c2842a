/*
 * Keeps routes in registration order and picks one per request. Literal routes are tried before
 * parameter routes, and HEAD falls back to a GET route. When no route accepts the method, the
 * Allow list is built from every route whose path matches. A parameter route keeps its literal
 * prefix and its parameter name; the handler receives the rest of the path in request.params.
 */
#include "http/router.h"

#include <stdexcept>
#include <utility>

namespace http {
namespace {

constexpr std::string_view kParamOpen = "<path:";

bool contains(const std::vector<std::string>& list, std::string_view item) {
  for (const std::string& s : list) {
    if (s == item) return true;
  }
  return false;
}

}  // namespace

void Router::add(std::string pattern, std::vector<std::string> methods, Handler handler) {
  Route route;
  const std::size_t open = pattern.find('<');
  if (open == std::string::npos) {
    route.prefix = std::move(pattern);
  } else {
    // Only one parameter, and only as the last segment: "<path:name>".
    if (pattern.compare(open, kParamOpen.size(), kParamOpen) != 0 || pattern.back() != '>' ||
        pattern.find('>') != pattern.size() - 1 || open + kParamOpen.size() + 1 >= pattern.size()) {
      throw std::invalid_argument("bad route pattern: " + pattern);
    }
    // For "/files/<path:name>" the checks above require "<path:" at the '<', a single '>' that is
    // the last character, and a non-empty name. Here prefix becomes "/files/" and param_name
    // becomes "name".
    route.prefix = pattern.substr(0, open);
    route.param_name =
        pattern.substr(open + kParamOpen.size(), pattern.size() - 1 - open - kParamOpen.size());
  }
  route.methods = std::move(methods);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

bool Router::matches(const Route& route, const std::string& path) {
  if (route.param_name.empty()) return path == route.prefix;
  // A parameter route needs at least one byte after its prefix, so "/files/" alone does not match
  // "/files/<path:name>".
  return path.size() > route.prefix.size() &&
         path.compare(0, route.prefix.size(), route.prefix) == 0;
}

Response Router::dispatch(Request& request) const {
  const std::string& method = request.method;
  auto run = [&](const Route& r) {
    if (!r.param_name.empty()) request.params[r.param_name] = request.path.substr(r.prefix.size());
    return r.handler(request);
  };
  // Literal routes first, so a literal path wins over a parameter route that also covers it.
  // The common case (path and method match) allocates nothing.
  auto find = [&](std::string_view wanted) -> const Route* {
    for (int pass = 0; pass < 2; ++pass) {
      for (const Route& r : routes_) {
        if (r.param_name.empty() == (pass == 0) && contains(r.methods, wanted) &&
            matches(r, request.path)) {
          return &r;
        }
      }
    }
    return nullptr;
  };
  if (const Route* r = find(method)) return run(*r);
  if (method == "HEAD") {
    if (const Route* r = find("GET")) return run(*r);  // the server drops the body
  }

  // No route accepts this method, so every route on this path is gathered, in the same
  // literal-then-parameter order, to tell 404 from 405.
  std::vector<const Route*> candidates;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Route& r : routes_) {
      if (r.param_name.empty() == (pass == 0) && matches(r, request.path)) candidates.push_back(&r);
    }
  }
  if (candidates.empty()) throw HttpError(404);

  std::vector<std::string> allowed;
  auto allow = [&](std::string_view m) {
    if (!contains(allowed, m)) allowed.emplace_back(m);
  };
  for (const Route* r : candidates) {
    for (const std::string& m : r->methods) allow(m);
    if (contains(r->methods, "GET")) allow("HEAD");
  }
  // For one route allowing GET and POST the header reads "GET, POST, HEAD, OPTIONS"; a method
  // listed by several routes appears once.
  allow("OPTIONS");
  std::string allow_header;
  for (const std::string& m : allowed) {
    if (!allow_header.empty()) allow_header += ", ";
    allow_header += m;
  }
  // OPTIONS reaches here only when no matching route lists it; otherwise find() would already have
  // run that route's handler.
  if (method == "OPTIONS") {
    Response r = Response::text("");
    r.set_header("Allow", allow_header);
    return r;
  }
  HttpError error(405);
  error.add_header("Allow", allow_header);
  throw error;
}

}  // namespace http
