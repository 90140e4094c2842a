#pragma once
// A platform agent for tests of the platform-neutral code: it records the platform operations
// it is asked for instead of touching the host. Tests shape its answers through the public
// members below before they start the work under test.

#include <chrono>
#include <condition_variable>
#include <functional>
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
  struct Logoff {
    nlohmann::ordered_json dude_zo;
    std::optional<std::string> username;
  };

  void execute_script(const std::optional<std::string>& path,
                      const agents::ScriptVariables& variables) override {
    {
      std::lock_guard lock(mutex_);
      scripts.push_back({path, variables});
      calls.push_back("script " + path.value_or("None"));
    }
    if (on_script) on_script(ScriptRun{path, variables});
  }
  void process_file_mapping(const nlohmann::ordered_json& mapping,
                            const std::optional<std::string>& username) override {
    std::lock_guard lock(mutex_);
    mappings.push_back({mapping, username});
    calls.push_back("file mapping");
  }
  void apply_registry_settings() override {
    std::lock_guard lock(mutex_);
    ++registry_applied;
  }
  std::optional<std::string> get_user_profile_dir(const std::optional<std::string>&) override {
    return profile_dir;
  }
  std::string replace_path_variables(const std::string& path,
                                     const std::optional<std::string>& username) override {
    return path_variables ? path_variables(path, username) : path;
  }
  void logoff_user_session(const nlohmann::ordered_json& dude_zo,
                           const std::optional<std::string>& username) override {
    {
      std::lock_guard lock(mutex_);
      logoffs.push_back({dude_zo, username});
      calls.push_back("logoff");
    }
    if (on_logoff) on_logoff();
  }
  std::optional<std::int64_t> get_system_session_id(const std::optional<std::string>&,
                                                    const nlohmann::ordered_json&) override {
    return system_session_id;
  }
  // Records the user and wakes wait_for_screenshots(); answers `screenshot_path`.
  std::optional<std::string> screenshot(const std::string& username) override {
    std::lock_guard lock(mutex_);
    screenshots_.push_back(username);
    // Notified under the lock: once a waiter sees the count, this thread no longer touches the
    // agent, so the test may destroy it.
    screenshot_taken_.notify_all();
    return screenshot_path;
  }
  // Answers `aspect_ratio`, or throws `monitor_failure` when that is set.
  double get_aspect_ratio(const std::string&) override {
    if (!monitor_failure.empty()) throw std::runtime_error(monitor_failure);
    return aspect_ratio;
  }
  void launch_watermark_application_as_user(const std::string& username,
                                            const agents::WatermarkArguments& arguments,
                                            std::chrono::seconds, std::chrono::seconds,
                                            std::function<void()>) override {
    std::lock_guard lock(mutex_);
    calls.push_back("watermark " + username + arguments.text);
  }

  // The rest of the contract does nothing here.
  std::optional<std::string> get_user_downloads_dir(const std::optional<std::string>&) override {
    return std::nullopt;
  }
  bool is_file_hidden(const std::string&) const override { return false; }
  std::unique_ptr<agents::ImpersonationScope> impersonate_user(const std::string&) override {
    return nullptr;
  }
  std::optional<std::int64_t> launch_application_as_user(const std::string&, const std::string&,
                                                         const std::string&) override {
    return std::nullopt;
  }

  // Waits (in real time, up to 10 s) until `count` screenshots were asked for.
  bool wait_for_screenshots(std::size_t count) {
    std::unique_lock lock(mutex_);
    return screenshot_taken_.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return screenshots_.size() >= count; });
  }
  std::vector<std::string> screenshots_taken() {
    std::lock_guard lock(mutex_);
    return screenshots_;
  }

  // What the agent was asked for.
  std::vector<ScriptRun> scripts;
  std::vector<MappingRun> mappings;
  std::vector<Logoff> logoffs;
  std::vector<std::string> calls;  // "script <path>", "file mapping", "logoff", in order
  int registry_applied = 0;

  // How it answers.
  std::optional<std::string> profile_dir;
  std::optional<std::int64_t> system_session_id;
  std::optional<std::string> screenshot_path;
  double aspect_ratio = 1080.0 / 1920.0;
  std::string monitor_failure;
  std::function<std::string(const std::string&, const std::optional<std::string>&)> path_variables;
  std::function<void(const ScriptRun&)> on_script;  // runs after the record; may throw
  std::function<void()> on_logoff;                  // likewise

 private:
  std::mutex mutex_;
  std::condition_variable screenshot_taken_;
  std::vector<std::string> screenshots_;
};

}  // namespace testsupport
