#pragma once
// The agent's HTTP application: the route table, the error handler that turns every failure of
// a request into {"error": text}, and the request log line written for every answer.

#include "agents/base_agent.h"
#include "http/router.h"
#include "server/token_required.h"

namespace server {

class Api {
 public:
  Api(agents::BaseAgent& agent, logging::Logger& logger);

  // Runs the request through routing, the route and the error handler, logs the answer and
  // returns it. Never throws.
  http::Response handle(http::Request& request) noexcept;

  TokenVerifier& verifier() { return verifier_; }
  http::Router& router() { return router_; }

 private:
  http::Response error_answer(const http::Request& request, std::exception_ptr failure);
  void log_answer(const http::Request& request, const http::Response& response);

  agents::BaseAgent& agent_;
  logging::Logger& logger_;
  TokenVerifier verifier_;
  http::Router router_;
};

}  // namespace server
