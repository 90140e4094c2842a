/*
 * Picks the folder a file route works in and under whose rights. choose_user_folder enters the
 * caller's impersonation scope first, so resolving Downloads and testing it run as that user. It
 * falls back to the configured folder and drops the scope when that folder is chosen. The
 * remaining functions format the text used in log lines.
 */
#include "server/user_folder.h"

#include <fmt/format.h>

#include "logging/failure.h"
#include "platform/file_status.h"
#include "platform/fs_identity.h"
#include "platform/user_db.h"

namespace server {
namespace {

std::string bool_text(bool value) { return value ? "True" : "False"; }

template <class T>
std::string optional_text(const std::optional<T>& value) {
  return value ? std::to_string(*value) : "None";
}

// The account whose rights the thread's file operations now carry.
std::string effective_user() {
  // This uses the filesystem uid, which is the identity file operations are checked against, so it
  // shows whether impersonation took.
  if (auto user = platform::lookup_user_by_uid(platform::current_fsuid())) return user->name;
  return "unknown";
}

std::string configured_folder(const agents::BaseAgent& agent, FolderUse use) {
  const auto value = use == FolderUse::kUpload ? agent.config().default_upload_dir()
                                               : agent.config().default_download_dir();
  // A missing or non-string setting gives an empty path, which callers treat as no fallback.
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

std::string user_text(const CallerIdentity& caller) {
  return caller.username ? *caller.username : "None";
}

std::string dir_status_text(const std::string& path) {
  const platform::DirStatus status = platform::dir_status(path);
  return fmt::format("py_isdir={} win_exists={} win_is_dir={} win_err={} attrs={}",
                     bool_text(platform::is_directory(path)), bool_text(status.exists),
                     bool_text(status.is_dir), optional_text(status.error),
                     optional_text(status.attrs));
}

UserFolder choose_user_folder(agents::BaseAgent& agent, logging::Logger& logger,
                              const CallerIdentity& caller, FolderUse use) {
  const bool upload = use == FolderUse::kUpload;
  const char* kind = upload ? "upload" : "download";
  const std::string username = user_text(caller);

  UserFolder folder;
  // An absent username is passed as an empty name. impersonated is false both when no scope comes
  // back and when it is inactive.
  folder.scope = agent.impersonate_user(caller.username.value_or(""));
  folder.impersonated = folder.scope && folder.scope->active();

  std::optional<std::string> resolved;
  if (upload) {
    try {
      // For uploads, a failed lookup is only logged and leaves resolved empty, which leads to the
      // fallback.
      resolved = agent.get_user_downloads_dir(caller.username);
    } catch (...) {
      logger.debug(fmt::format("Failed to resolve user Downloads during impersonation: {}",
                               logging::message_of(std::current_exception())));
    }
  } else {
    // For downloads, the lookup's exceptions reach the caller.
    resolved = agent.get_user_downloads_dir(caller.username);
  }

  logger.debug(fmt::format("Impersonated={} effective_user={} resolved_{}_dir={}",
                           bool_text(folder.impersonated), effective_user(), kind,
                           resolved ? "'" + *resolved + "'" : std::string("None")));
  if (!folder.impersonated) {
    logger.warning(fmt::format(
        "Failed to impersonate user ({}) attempting to process {} with service permissions.",
        username, kind));
  }

  const std::string fallback = configured_folder(agent, use);
  const std::string fallback_text = fallback.empty() ? "None" : fallback;
  if (!resolved || resolved->empty()) {
    logger.debug(fmt::format("User ({}) {} directory is empty/None, fallback to default: {}",
                             username, kind, fallback_text));
    folder.directory = fallback;
  } else if (!platform::is_usable_directory(*resolved)) {
    logger.debug(fmt::format("User ({}) {} directory ({}) rejected: {}. Fallback to default: {}",
                             username, kind, *resolved, dir_status_text(*resolved),
                             fallback_text));
    folder.directory = fallback;
  } else {
    folder.directory = *resolved;
  }

  // A resolved Downloads folder equal to the fallback path also counts as default and loses the
  // scope. When both are empty, directory stays empty and is_default is false.
  folder.is_default = !folder.directory.empty() && folder.directory == fallback;
  // The fallback folder is the service's own: work there with the service's rights.
  if (folder.is_default) folder.scope.reset();
  return folder;
}

}  // namespace server
