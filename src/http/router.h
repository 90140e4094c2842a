#pragma once
// Maps a path and method to a handler. A pattern is a literal path, optionally ending in one
// parameter "<path:name>" that takes the rest of the path, slashes included. A known path with
// a method the route does not accept raises 405 (with Allow); an unknown path raises 404. GET
// routes answer HEAD too; routes that do not list OPTIONS answer it with their Allow list.

#include <functional>
#include <string>
#include <vector>

#include "http/http_error.h"
#include "http/request.h"
#include "http/response.h"

namespace http {

class Router {
 public:
  using Handler = std::function<Response(Request&)>;

  // Throws std::invalid_argument for a malformed pattern. Not thread-safe: add every route
  // before serving; dispatch() is then safe from any number of threads.
  void add(std::string pattern, std::vector<std::string> methods, Handler handler);
  // Finds the route, fills request.params and runs the handler. Throws HttpError 404/405.
  Response dispatch(Request& request) const;

 private:
  struct Route {
    std::string prefix;      // literal part
    std::string param_name;  // empty when the pattern has no parameter
    std::vector<std::string> methods;
    Handler handler;
  };
  static bool matches(const Route& route, const std::string& path);

  std::vector<Route> routes_;
};

}  // namespace http
