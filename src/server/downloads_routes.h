#pragma once
// /api/downloads (a JSON listing) and /Downloads/Downloads/... (an HTML listing, or a file's
// bytes) of the caller's Downloads folder, or of the configured `download_dir`. Every path is
// checked by where it really leads: nothing outside the folder is listed or sent.

#include "agents/base_agent.h"
#include "http/router.h"
#include "logging/logger.h"
#include "server/token_required.h"

namespace server {

void add_downloads_routes(http::Router& router, TokenVerifier& verifier,
                          agents::BaseAgent& agent, logging::Logger& logger);

}  // namespace server
