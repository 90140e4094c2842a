// The platform-neutral work of a session start and a session end, the service start-up scripts,
// and the two operations BaseAgent provides for them: the delayed screenshot and the clean-up
// of a mapped file.
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "agents/base_agent.h"
#include "agents/script_variables.h"
#include "agents/session_details.h"
#include "util/clock.h"
#include "util/value_text.h"

namespace agents {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::chrono::seconds kScreenshotDelay{20};

// A name as log messages write it: "None" when absent.
std::string text_of(const std::optional<std::string>& value) { return value ? *value : "None"; }

bool is_s3(const Json& persistent_profile) {
  return persistent_profile.is_string() && persistent_profile.get_ref<const std::string&>() == "s3";
}

const std::string& destination_of(const Json& mapping) {
  if (mapping.is_object()) {
    auto it = mapping.find("destination");
    if (it != mapping.end() && it->is_string()) return it->get_ref<const std::string&>();
  }
  throw std::invalid_argument("the file mapping has no destination");
}

// Details that cannot be processed are logged and, when possible, reported destroyed, so the
// deployment does not wait for a session that will never run.
std::optional<SessionDetails> checked_details(BaseAgent& agent, const Json& raw, SessionPhase phase) {
  try {
    return parse_session_details(raw, phase);
  } catch (const InvalidSessionDetails& refused) {
    agent.logger().error(refused.what());
    if (refused.dude_zo() && refused.jwt())
      agent.set_session_state(*refused.dude_zo(), "destroyed", *refused.jwt());
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::string> BaseAgent::site_scripts(const std::string& folder,
                                                 bool extension_only) const {
  std::vector<std::string> paths;
  const Json script_path = config_.script_path();
  if (!util::truthy(script_path)) return paths;
  const std::string root = util::value_text(script_path);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return paths;
  const fs::path dir = fs::path(root) / folder;
  if (!fs::exists(dir, ec)) return paths;

  const ScriptConventions conventions = script_conventions();
  const std::string temporary = "_tmp" + conventions.extension;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(temporary) != std::string::npos) continue;
    if (extension_only && !name.ends_with(conventions.extension)) continue;
    paths.push_back(conventions.backslash_paths ? root + "\\" + folder + "\\" + name
                                                : (dir / name).string());
  }
  return paths;
}

void BaseAgent::execute_startup_scripts() {
  const ScriptVariables variables = service_startup_variables();
  for (const auto& path : site_scripts("service_startup", true)) execute_script(path, variables);
}

void BaseAgent::session_start(const Json& raw_details) { run_session_start(raw_details); }

bool BaseAgent::run_session_start(const Json& raw_details) {
  const std::optional<SessionDetails> checked = checked_details(*this, raw_details, SessionPhase::kStart);
  if (!checked) return false;
  const SessionDetails& details = *checked;

  try {
    const ScriptVariables variables = session_start_variables(details, config_);

    if (util::truthy(details.create_local_account))
      execute_script(resolve_script({"builtin"}, "create_local_account.ps1"), variables);
    if (is_s3(details.persistent_profile))
      execute_script(resolve_script({"builtin"}, "load_persistent_profile.ps1"), variables);

    if (util::truthy(config_.is_user_sso())) {
      if (details.file_mappings.is_object())
        for (const auto& [id, record] : details.file_mappings.items())
          process_file_mapping(record, details.username);
      if (details.storage_mappings.is_object())
        for (const auto& [id, record] : details.storage_mappings.items())
          execute_script(resolve_script({"builtin"}, "map_storage.ps1"),
                         session_storage_variables(variables, id, record));
    } else {
      logger_.info(fmt::format(
          "Skipping file and storage mappings for {} ({} is not using multi-user sso.)",
          text_of(details.username), details.dude_zo));
    }

    const bool abort_on_failure = script_conventions().abort_on_failed_session_start_script;
    ScriptVariables site_variables = variables;
    if (abort_on_failure) site_variables["_is_session_start"] = true;
    for (const auto& path : site_scripts("session_start", false)) {
      try {
        execute_script(path, site_variables);
      } catch (...) {
        // The runner has logged the failure with its trace.
        logger_.error(fmt::format("Startup script failed: {}. Aborting session.", path));
        set_session_state(details.dude_zo, "destroyed", details.jwt);
        return false;
      }
    }
  } catch (...) {
    logger_.exception(fmt::format("Session start failed for session ({}). Aborting session.",
                                  details.dude_zo));
    set_session_state(details.dude_zo, "destroyed", details.jwt);
    return false;
  }

  set_session_state(details.dude_zo, "running", details.jwt);

  if (!details.has_username()) {
    logger_.warning("Skipping Screenshot as username is " + text_of(details.username));
    return true;
  }
  try {
    std::thread([this, username = *details.username] {
      try {
        delayed_screenshot(username, kScreenshotDelay);
      } catch (...) {
        try {
          logger_.exception("Delayed screenshot failed for " + username);
        } catch (...) {
        }
      }
    }).detach();
  } catch (...) {
    logger_.exception("Could not start the delayed screenshot for " + *details.username);
  }
  return true;
}

void BaseAgent::session_end(const Json& raw_details) {
  const std::optional<SessionDetails> checked = checked_details(*this, raw_details, SessionPhase::kEnd);
  if (!checked) return;
  const SessionDetails& details = *checked;

  try {
    const ScriptVariables variables = session_end_variables(
        details, config_, get_system_session_id(details.username, details.dude_zo));

    if (util::truthy(config_.is_user_sso())) {
      if (details.file_mappings.is_object()) {
        std::optional<std::string> home;
        if (!details.has_username()) {
          logger_.info("Skipping file mapping cleanup: missing username");
        } else if (!(home = get_user_profile_dir(details.username))) {
          logger_.warning("Skipping file mapping cleanup: could not determine home path");
        } else {
          const bool multi_user = util::truthy(config_.is_multi_user());
          for (const auto& [id, record] : details.file_mappings.items()) {
            // One mapping that cannot be removed does not keep the others, or the end of the
            // session, from happening.
            try {
              const std::string path =
                  replace_path_variables(destination_of(record), details.username);
              if (!multi_user || path.starts_with(*home))
                clean_file_mapping(record, details.username);
              else
                logger_.debug(fmt::format("Skipping deletion of {}, from file mapping.", path));
            } catch (...) {
              logger_.exception(fmt::format("Failed to clean up file mapping {} for user ({})",
                                            id, *details.username));
            }
          }
        }
      }
      if (details.storage_mappings.is_object())
        for (const auto& [id, record] : details.storage_mappings.items())
          execute_script(resolve_script({"builtin"}, "unmap_storage.ps1"),
                         session_storage_variables(variables, id, record));
    }

    if (is_s3(details.persistent_profile))
      execute_script(resolve_script({"builtin"}, "save_persistent_profile.ps1"), variables);

    const bool auto_logout = util::truthy(details.auto_logout_user);
    if (auto_logout)
      for (const auto& path : site_scripts("session_end", false)) execute_script(path, variables);

    if (auto_logout || util::truthy(details.is_remote_app)) {
      if (details.has_username()) {
        try {
          logoff_user_session(details.dude_zo, details.username);
        } catch (...) {
          logger_.exception(fmt::format("Failed to log off user ({}) of session ({})",
                                        *details.username, details.dude_zo));
        }
      } else {
        logger_.debug("Skipping logoff_user_session because username is missing.");
      }
    }
  } catch (...) {
    logger_.exception(fmt::format("Session end failed for session ({})", details.dude_zo));
  }

  set_session_state(details.dude_zo, "destroyed", details.jwt);
}

void BaseAgent::delayed_screenshot(const std::string& username, std::chrono::seconds delay) {
  util::clock().sleep_for(delay);
  screenshot(username);
}

void BaseAgent::clean_file_mapping(const Json& mapping, const std::optional<std::string>& username) {
  const std::string path = replace_path_variables(destination_of(mapping), username);
  bool removed = false;
  as_user_files_owner(username, [&] {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return;
    fs::remove(path);  // throws when the deletion fails
    removed = true;
  });
  if (removed) logger_.debug("File removed: " + path);
}

}  // namespace agents
