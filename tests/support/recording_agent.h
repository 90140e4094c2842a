#pragma once
// A platform agent for tests of the platform-neutral code: it records the platform operations
// it is asked for instead of touching the host.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/base_agent.h"

namespace testsupport {

class RecordingAgent : public agents::BaseAgent {
 public:
  using BaseAgent::BaseAgent;

  struct ScriptRun {
    std::optional<std::string> path;
    agents::ScriptVariables variables;
  };
  struct MappingRun {
    nlohmann::ordered_json mapping;
    std::optional<std::string> username;
  };

  void execute_script(const std::optional<std::string>& path,
                      const agents::ScriptVariables& variables) override {
    std::lock_guard lock(mutex_);
    scripts.push_back({path, variables});
  }
  void process_file_mapping(const nlohmann::ordered_json& mapping,
                            const std::optional<std::string>& username) override {
    std::lock_guard lock(mutex_);
    mappings.push_back({mapping, username});
  }
  void apply_registry_settings() override {
    std::lock_guard lock(mutex_);
    ++registry_applied;
  }

  // The rest of the contract does nothing here.
  std::optional<std::string> get_user_profile_dir(const std::optional<std::string>&) override {
    return std::nullopt;
  }
  std::optional<std::string> get_user_downloads_dir(const std::optional<std::string>&) override {
    return std::nullopt;
  }
  std::string replace_path_variables(const std::string& path,
                                     const std::optional<std::string>&) override {
    return path;
  }
  void logoff_user_session(const nlohmann::ordered_json&, const std::optional<std::string>&) override {}
  bool is_file_hidden(const std::string&) const override { return false; }
  std::unique_ptr<agents::ImpersonationScope> impersonate_user(const std::string&) override {
    return nullptr;
  }
  std::optional<std::int64_t> get_system_session_id(const std::optional<std::string>&,
                                                    const nlohmann::ordered_json&) override {
    return std::nullopt;
  }
  std::optional<std::int64_t> launch_application_as_user(const std::string&, const std::string&,
                                                         const std::string&) override {
    return std::nullopt;
  }

  std::vector<ScriptRun> scripts;
  std::vector<MappingRun> mappings;
  int registry_applied = 0;

 private:
  std::mutex mutex_;
};

}  // namespace testsupport
