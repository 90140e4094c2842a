#pragma once
// /upload: the browser sends a file in chunks, one multipart request per chunk; the chunks are
// appended to a hidden temporary file beside the destination in the caller's Downloads folder
// (or the configured `upload_dir`), which takes the file's name after the last chunk.

#include <cstdint>

#include "agents/base_agent.h"
#include "http/router.h"
#include "logging/logger.h"
#include "server/token_required.h"

namespace server {

// The largest upload request taken (413 beyond). A chunk is held in memory while it is written,
// so this bounds the memory one request can claim; browsers send a few MiB per chunk.
inline constexpr std::uint64_t kUploadRequestLimit = 256ull * 1024 * 1024;

void add_upload_route(http::Router& router, TokenVerifier& verifier, agents::BaseAgent& agent,
                      logging::Logger& logger);

}  // namespace server
