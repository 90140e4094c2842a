/*
 * Registers /session_start and /session_end from one table, each entry holding a path, its log
 * texts and the agent method to call. A request's body is parsed as a JSON object and its username
 * is logged. The details are then moved into a detached thread that calls the entry's method,
 * while the handler answers "ok" at once. The workers reach the table entry, the agent and the
 * logger by reference.
 */
#include "server/session_routes.h"

#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/value_text.h"

namespace server {

namespace {

using Json = nlohmann::ordered_json;

struct SessionRoute {
  const char* path;
  const char* unknown_user;  // two blanks after "but"
  const char* initiated;     // {} is the user name
  // A pointer to a BaseAgent member function taking the session details, called as
  // (agent.*operation)(details).
  void (agents::BaseAgent::*operation)(const Json&);
  const char* worker_failure;
};

// The table has static storage, so the references that the route lambdas and workers keep to its
// entries stay valid for the whole program.
const SessionRoute kSessionRoutes[] = {
    {"/session_start",
     "Session starting, but  username is unknown. Skipping username required process",
     "Session start initiated for user ({}).", &agents::BaseAgent::session_start,
     "Session start worker failed"},
    {"/session_end",
     "Session ending, but  username is unknown. Skipping username required process",
     "Session end initiated for user ({}).", &agents::BaseAgent::session_end,
     "Session end worker failed"},
};

// A detached worker that lets nothing escape: the caller already has its answer.
void start_worker(const SessionRoute& route, agents::BaseAgent& agent, logging::Logger& logger,
                  Json details) {
  // The details are moved into the lambda, so the thread owns them after the request ends. The
  // route, agent and logger are captured by reference.
  std::thread([&route, &agent, &logger, details = std::move(details)] {
    try {
      (agent.*route.operation)(details);
    } catch (...) {
      // Logging the failure may itself throw. The inner catch keeps any exception from leaving the
      // thread function, where it would call std::terminate.
      try {
        logger.exception(route.worker_failure);
      } catch (...) {
      }
    }
  }).detach();
}

}  // namespace

void add_session_routes(http::Router& router, TokenVerifier& verifier, agents::BaseAgent& agent,
                        logging::Logger& logger) {
  for (const SessionRoute& route : kSessionRoutes) {
    router.add(route.path, {"POST", "OPTIONS"},
               verifier.token_required([&route, &agent, &logger](http::Request& request,
                                                                 const CallerIdentity&) {
                 if (request.method == "OPTIONS") return http::Response::text("ok");

                 // Whatever the content type. Text that is not JSON, or JSON that is not an
                 // object, fails here and the error handler answers; no worker starts.
                 Json details = Json::parse(request.read_body(kSessionDetailsLimit));
                 if (!details.is_object())
                   throw std::invalid_argument("The session details must be a JSON object");

                 auto username = details.find("username");
                 // A missing or non-truthy username only produces the warning; the worker still
                 // starts with the same details.
                 if (username == details.end() || !util::truthy(*username))
                   logger.warning(route.unknown_user);
                 else
                   logger.info(fmt::format(fmt::runtime(route.initiated),
                                           util::value_text(*username)));

                 start_worker(route, agent, logger, std::move(details));
                 return http::Response::text("ok");
               }));
  }
}

}  // namespace server
