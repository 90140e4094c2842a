#pragma once
// The folder a file route works in for its caller, and with whose rights: the caller's
// Downloads folder under the user's own identity, or the configured fallback folder
// (`upload_dir`, `download_dir`) with the service's rights. The fallback folders belong to
// the service, so the user's identity is left before the route touches one.

#include <memory>
#include <optional>
#include <string>

#include "agents/base_agent.h"
#include "logging/logger.h"
#include "server/token_required.h"

namespace server {

enum class FolderUse { kUpload, kDownload };

struct UserFolder {
  // Held while the route works in the user's folder; null in a fallback folder.
  std::unique_ptr<agents::ImpersonationScope> scope;
  bool impersonated = false;  // whether the scope took, when it was entered
  std::string directory;      // the chosen folder; empty when there is none at all
  bool is_default = false;    // the chosen folder is the configured fallback
};

// Enters the impersonation scope for the caller, asks the platform agent for the caller's
// Downloads folder and chooses the folder, with the log lines of that choice. For uploads a
// failure to resolve Downloads is logged and falls back; for downloads it reaches the caller.
UserFolder choose_user_folder(agents::BaseAgent& agent, logging::Logger& logger,
                              const CallerIdentity& caller, FolderUse use);

// The caller's user name as log lines show it ("None" when absent).
std::string user_text(const CallerIdentity& caller);

// "py_isdir=... win_exists=... win_is_dir=... win_err=... attrs=..." for a rejected folder.
std::string dir_status_text(const std::string& path);

}  // namespace server
