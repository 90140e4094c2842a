#pragma once
// The platform agent for hosts whose users work in X desktops reached over XRDP, each with a
// local account and a home folder under /home.
//
// Runs as root. Whatever it does inside a user's home it does with that user's file-system
// identity (platform::FsIdentity) when the user is in the user database; scripts meant for a
// user run as that user through runuser. A user name that cannot be an account name
// (platform::is_valid_account_name) never becomes part of a path or a command line.
//
// Thread-safe: the operations keep no state of their own and may run on many threads at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "agents/base_agent.h"

namespace agents {

// Fixed locations of the Linux agent; tests may point them elsewhere.
struct LinuxPaths {
  std::string root_path = "/opt/rive-zezovuz-adavezu";
  std::string cert_dir = "/etc/rive-zezovuz-adavezu/certs";
  std::string home_root = "/home";  // a user's home is this, "/" and the user name
};

// What execute_script passes to its caller when a session-start script fails.
class ScriptFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LinuxAgent : public BaseAgent {
 public:
  // Loads the configuration, creates the certificate folder (owner-only), the script folder and
  // the configuration's folder, adds the missing path defaults and saves. Throws on any failure.
  LinuxAgent(std::string config_file, std::string version, logging::Logger& logger,
             LinuxPaths paths = {});

  const std::string& root_path() const { return paths_.root_path; }
  const std::string& cert_dir() const { return paths_.cert_dir; }

  // True when the last component of `path` begins with "."; a path ending in "/" never is.
  bool is_file_hidden(const std::string& path) const override;

  // The homes folder ("/home"), "/" and the name; not looked up and not tested for existence.
  // Absent, with a warning, for an absent or empty name and for a name that cannot be an
  // account name.
  std::optional<std::string> get_user_profile_dir(
      const std::optional<std::string>& username) override;

  // The user's Downloads folder, created (as the user) when missing. Absent, with a warning,
  // when the user has no home folder; absent, with an error, on any failure.
  std::optional<std::string> get_user_downloads_dir(
      const std::optional<std::string>& username) override;

  // With a user name, every "~" and then every "$HOME" becomes the user's home; without one,
  // only a leading "~" or "~name" is expanded. The result is normalised as text, without
  // touching the file system. On failure (a name that cannot be an account name included), a
  // warning and the path unchanged.
  std::string replace_path_variables(const std::string& path,
                                     const std::optional<std::string>& username) override;

  // Downloads the mapping's content and writes it to its destination. Never throws.
  void process_file_mapping(const nlohmann::ordered_json& mapping,
                            const std::optional<std::string>& username) override;

  // Runs the script under /bin/bash with the variables defined in front of its text, through
  // runuser as the user when the user has a home. Throws ScriptFailed (or the run's own error)
  // only for a run whose variables hold a true "_is_session_start".
  void execute_script(const std::optional<std::string>& path,
                      const ScriptVariables& variables) override;

  // Ends every process of the user unless marker files show other sessions of theirs. Never
  // ends the superuser's processes. Never throws.
  void logoff_user_session(const nlohmann::ordered_json& dude_zo,
                           const std::optional<std::string>& username) override;

  // The user's file-system identity (platform::FsIdentity) on the calling thread while the
  // scope lives: active when the user is in the user database and is not uid 0.
  std::unique_ptr<ImpersonationScope> impersonate_user(const std::string& username) override;

  std::optional<std::int64_t> get_system_session_id(
      const std::optional<std::string>& username, const nlohmann::ordered_json& dude_zo) override;
  std::optional<std::int64_t> launch_application_as_user(const std::string& username,
                                                         const std::string& program,
                                                         const std::string& arguments) override;
  void apply_registry_settings() override {}
  void apply_policy() override {}

  std::optional<std::string> screenshot(const std::string& username) override;

 protected:
  // With the user's file-system identity (as_home_owner) when a user name is given.
  void as_user_files_owner(const std::optional<std::string>& username,
                           const std::function<void()>& step) override;

 private:
  std::string home_of(const std::string& username) const;

  LinuxPaths paths_;
};

}  // namespace agents
