#pragma once
// /screenshot: a picture of the desktop of the user named in the caller's token, resized to the
// requested width and the height that the user's monitor proportions give, as a PNG.

#include "agents/base_agent.h"
#include "http/router.h"
#include "logging/logger.h"
#include "server/token_required.h"

namespace server {

void add_screenshot_route(http::Router& router, TokenVerifier& verifier, agents::BaseAgent& agent,
                          logging::Logger& logger);

// The integer a query value spells as Python's int() reads it: blanks around it and a sign
// allowed. Throws std::invalid_argument with Python's text otherwise.
long long parse_integer(const std::string& text);

}  // namespace server
