#include "agents/linux/linux_agent.h"

#include <filesystem>
#include <utility>

namespace agents {

namespace fs = std::filesystem;

LinuxAgent::LinuxAgent(std::string config_path, std::string version, logging::Logger& logger,
                       LinuxPaths paths)
    : BaseAgent(std::move(config_path), std::move(version), logger), paths_(std::move(paths)) {
  // The certificate folder holds the private key: owner-only, re-applied at every start.
  fs::create_directories(paths_.cert_dir);
  fs::permissions(paths_.cert_dir, fs::perms::owner_all, fs::perm_options::replace);

  ConfigStore::Value script_path = config().script_path();
  if (script_path.is_string() && !script_path.get<std::string>().empty())
    fs::create_directories(script_path.get<std::string>());
  fs::path config_dir = fs::path(config_file()).parent_path();
  if (!config_dir.empty()) fs::create_directories(config_dir);

  const std::pair<const char*, std::string> defaults[] = {
      {"server_public_key", paths_.cert_dir + "/cert.pem"},
      {"server_private_key", paths_.cert_dir + "/key.pem"},
      {"jwt_public_key", paths_.cert_dir + "/jwt.pem"},
      {"upload_dir", paths_.root_path + "/Upload"},
      {"download_dir", paths_.root_path + "/Download"},
  };
  // Saved at every start, also when nothing was added.
  config().update([&](ConfigStore::Mapping& mapping) {
    for (const auto& [key, value] : defaults)
      if (!mapping.contains(key)) mapping[key] = value;
  });
}

}  // namespace agents
