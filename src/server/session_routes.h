#pragma once
// /session_start and /session_end: the deployment hands over a user session's details; the
// platform agent's session_start or session_end runs on a worker thread of its own and the
// caller gets "ok" at once. Both carry the token check.

#include "agents/base_agent.h"
#include "http/router.h"
#include "logging/logger.h"
#include "server/token_required.h"

namespace server {

// The largest session details body taken; a longer one is answered 413.
inline constexpr std::size_t kSessionDetailsLimit = 4 * 1024 * 1024;

// `agent` and `logger` must outlive every worker: they live until the process ends.
void add_session_routes(http::Router& router, TokenVerifier& verifier, agents::BaseAgent& agent,
                        logging::Logger& logger);

}  // namespace server
