#pragma once
// The platform agent for hosts whose users work in X desktops reached over XRDP, each with a
// local account and a home folder under /home.
//
// Runs as root. Whatever it does inside a user's home it does with that user's file-system
// identity (platform::FsIdentity) when the user is in the user database; scripts meant for a
// user run as that user through runuser. A user name that cannot be an account name
// (platform::is_valid_account_name) never becomes part of a path or a command line.
//
// Thread-safe: the operations may run on many threads at once. The only state of its own is the
// table of watermark programs it started, which guards itself.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "agents/base_agent.h"
#include "agents/linux/watermark_table.h"
#include "agents/linux/x_display.h"

namespace agents {

// Fixed locations of the Linux agent; tests may point them elsewhere.
struct LinuxPaths {
  std::string root_path = "/opt/rive-zezovuz-adavezu";
  std::string cert_dir = "/etc/rive-zezovuz-adavezu/certs";
  std::string home_root = "/home";  // a user's home is this, "/" and the user name
  std::string run_user_root = "/run/user";  // XRDP keeps a user's displays in <this>/<uid>/xrdp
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
  // Waits (up to a second) for the watermark monitors still running, so that none outlives
  // the agent.
  ~LinuxAgent() override;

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

  // --- The user's X desktop (x_desktop.cpp, screenshot.cpp, watermark.cpp) ---------------------

  // The X display of the user's XRDP session (":10"), or absent with a warning on failure.
  std::optional<std::string> get_display_from_process(const std::string& username);
  // The X authority file of the user's session, or absent.
  std::optional<std::string> get_user_xauthority(const std::string& username);
  // Height / width of the single monitor of the user's X desktop. Throws when the desktop cannot
  // be found or reached, or lists other than exactly one monitor.
  double get_aspect_ratio(const std::string& username) override;
  // Captures the user's desktop into dore_vureverazo.png in the profile folder after a pause of
  // 10 seconds. The capture runs as the user and reaches the agent through a pipe; the file is
  // written with the user's file-system identity, never through a link.
  std::optional<std::string> screenshot(const std::string& username) override;

  // Starts the watermark program on the user's desktop, waiting up to `session_wait` for the
  // desktop to appear, and watches it on a thread of its own for `watermark_timeout`.
  void launch_watermark_application_as_user(
      const std::string& username, const WatermarkArguments& arguments,
      std::chrono::seconds session_wait = std::chrono::seconds(60),
      std::chrono::seconds watermark_timeout = std::chrono::seconds(10),
      std::function<void()> on_failure = {}) override;
  // Asks the user's watermark program to end (every one recorded, without a user); does not
  // wait for it.
  void remove_watermark(const std::optional<std::string>& username = std::nullopt);
  WatermarkTable& active_watermarks() { return active_watermarks_; }

  // The common steps, then the watermark when the details carry one.
  void session_start(const nlohmann::ordered_json& details) override;
  // The common steps, then the user's watermark is stopped (every one without a user).
  void session_end(const nlohmann::ordered_json& details) override;

 protected:
  // With the user's file-system identity (as_home_owner) when a user name is given.
  void as_user_files_owner(const std::optional<std::string>& username,
                           const std::function<void()>& step) override;

 private:
  std::string home_of(const std::string& username) const;
  // The user's desktop, when its display and authority file are both found.
  std::optional<Desktop> find_desktop(const std::string& username);
  void watch_watermark(std::string username, std::chrono::seconds timeout,
                       std::function<void()> on_failure);

  LinuxPaths paths_;
  WatermarkTable active_watermarks_;
  // Monitor threads still running; the destructor asks them to stop and waits.
  std::mutex monitors_mutex_;
  std::condition_variable monitors_done_;
  int monitors_running_ = 0;
  bool stopping_ = false;
};

}  // namespace agents
