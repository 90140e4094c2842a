#pragma once
// /__ping (no token) and /__healthcheck (token; CPU, memory and disk use in percent).

#include "http/router.h"
#include "server/token_required.h"

namespace server {

void add_service_routes(http::Router& router, TokenVerifier& verifier);

}  // namespace server
