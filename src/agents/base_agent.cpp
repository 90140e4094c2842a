/*
 * Builds paths for the agent's scripts, the variables passed to service start-up scripts, and the
 * check for the settings a check-in needs. Each of the three methods reads the configuration store
 * through its accessors and keeps no state of its own.
 */
#include "agents/base_agent.h"

#include <filesystem>

#include "util/python_json.h"
#include "util/value_text.h"

namespace agents {

namespace fs = std::filesystem;

BaseAgent::BaseAgent(std::string config_file, std::string version, logging::Logger& logger)
    : version_(std::move(version)), logger_(logger), config_(std::move(config_file), logger) {}

std::optional<std::string> BaseAgent::resolve_script(const std::vector<std::string>& parts,
                                                     const std::string& filename_ps1) const {
  auto script_path = config_.script_path();
  if (script_path.is_null()) {
    logger_.error("resolve_script() called before script_path is set");
    return std::nullopt;
  }
  std::string name = filename_ps1;
  const std::string extension = script_conventions().extension;
  // Every ".ps1" in the name is replaced, not just a final one. The search resumes after the
  // inserted extension, so with ".sh", "x.ps1_old.ps1" becomes "x.sh_old.ps1" and then
  // "x.sh_old.sh".
  if (extension != ".ps1") {
    for (auto at = name.find(".ps1"); at != std::string::npos;
         at = name.find(".ps1", at + extension.size()))
      name.replace(at, 4, extension);
  }
  fs::path path = util::value_text(script_path);
  for (const auto& part : parts) path /= part;
  path /= name;
  // Normalisation works on the text alone, collapsing "." and ".." entries and doubled separators
  // without touching the disk.
  return path.lexically_normal().string();
}

ScriptVariables BaseAgent::service_startup_variables() const {
  return ScriptVariables{{"server_id", config_.server_id()},
                         {"jwt", config_.agent_jwt_token()},
                         {"api_host", config_.api_host()},
                         {"api_port", config_.api_port()},
                         {"api_url_prefix", config_.api_url_prefix()}};
}

bool BaseAgent::configured_for_check_in() const {
  // All four values must be truthy. One missing or empty value makes the agent unconfigured for
  // check-in.
  return util::truthy(config_.registered()) && util::truthy(config_.api_host()) &&
         util::truthy(config_.agent_jwt_token()) && util::truthy(config_.server_id());
}

}  // namespace agents
