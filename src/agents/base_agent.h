#pragma once
// The platform-neutral agent: owns the configuration store, performs every exchange with the
// deployment and leaves everything that touches the operating system to a platform agent
// (LinuxAgent, WindowsAgent) through the operations declared here.
//
// One agent exists per process and serves every thread at once; it keeps no mutable state of
// its own beyond the configuration store, which guards itself.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/config_store.h"
#include "agents/watermark_arguments.h"
#include "logging/logger.h"
#include "util/timer_chain.h"

namespace agents {

// Name/value pairs handed to a script, in order.
using ScriptVariables = nlohmann::ordered_json;

// How a platform names and runs its site and built-in scripts.
struct ScriptConventions {
  // The scripts' extension; built-in names are given as ".ps1" and turned into this one.
  std::string extension = ".sh";
  // Folder paths joined with a backslash instead of the file system's own separator.
  bool backslash_paths = false;
  // Session-start site scripts get "_is_session_start" and a failing one aborts the session.
  bool abort_on_failed_session_start_script = true;
};

// The outcome of an exchange that reports success with a reason.
struct ExchangeResult {
  bool success = false;
  std::string reason;
  std::optional<std::string> trace;  // a failure's full description, when there is one
};

// What impersonate_user returns: while it lives, the thread that asked for it acts as the user
// when active() is true. Destroying it reverts that thread to the service's own identity. It
// belongs to the thread that created it and must be destroyed on that thread.
class ImpersonationScope {
 public:
  virtual ~ImpersonationScope() = default;
  virtual bool active() const = 0;
};

class BaseAgent {
 public:
  // Keeps the path, version and logger and loads the configuration. Throws when the load fails.
  BaseAgent(std::string config_file, std::string version, logging::Logger& logger);
  virtual ~BaseAgent() = default;
  BaseAgent(const BaseAgent&) = delete;
  BaseAgent& operator=(const BaseAgent&) = delete;

  ConfigStore& config() { return config_; }
  const ConfigStore& config() const { return config_; }
  logging::Logger& logger() const { return logger_; }
  const std::string& version() const { return version_; }
  const std::string& config_file() const { return config_.config_file(); }
  // Time-out of file mapping downloads.
  std::chrono::seconds request_timeout() const { return request_timeout_; }

  // --- Exchanges with the deployment -------------------------------------------------------

  // Registers this server. On success stores the deployment's answer, writes the certificate,
  // key and token-signing key files it carries, saves and reloads the configuration. A failure
  // leaves the configuration file and the key files as they were.
  ExchangeResult register_agent(const std::string& token, const std::string& host,
                                const nlohmann::ordered_json& port = 443,
                                const std::optional<std::string>& api_url_prefix = std::nullopt,
                                bool auto_configure = true, bool network_check = true);
  // The check-in at service start; runs the start-up tasks. Failures propagate.
  void startup();
  // The heartbeat check-in with host statistics.
  ExchangeResult ready(bool network_check = false, std::chrono::seconds timeout =
                                                       std::chrono::seconds(5));
  // One token refresh now, then a chain of refreshes timed by the token's expiry. The returned
  // handle stops the chain.
  std::shared_ptr<util::TimerChain> refresh_token();
  // Reports a session's state with the session's own token.
  void set_session_state(const nlohmann::ordered_json& dude_zo, const std::string& state,
                         const nlohmann::ordered_json& jwt_token, int progress = 0,
                         const std::optional<std::string>& message = std::nullopt);
  // Fetches the server's own file and storage mappings and applies them.
  void get_server_file_mappings();
  // Streams a file mapping's content: `on_data` gets the body in pieces of at most 8192 bytes,
  // only after the answer's status was seen to be below 400. Throws on any failure.
  void fetch_file_mapping_content(const std::string& jwt_token,
                                  const std::function<void()>& on_answer,
                                  const std::function<void(const char*, std::size_t)>& on_data);

  // --- Scripts -------------------------------------------------------------------------------

  // The path of a script under script_path: the parts, then the file name (on Linux with
  // ".ps1" turned into ".sh"), normalised. Absent, with an error logged, when script_path is
  // not set.
  std::optional<std::string> resolve_script(const std::vector<std::string>& parts,
                                            const std::string& filename_ps1) const;
  // The variables every service start-up script receives.
  ScriptVariables service_startup_variables() const;
  // Runs the site's service start-up scripts.
  virtual void execute_startup_scripts();
  // The platform's script conventions; POSIX ones unless a platform says otherwise.
  virtual ScriptConventions script_conventions() const { return {}; }

  // --- Sessions ------------------------------------------------------------------------------
  //
  // Both run on a worker thread of their own and never throw. They keep no state: several may
  // run at once, for the same session too. Details that cannot be processed (see
  // parse_session_details) are logged as an error and, when their dude_zo and jwt are text,
  // reported "destroyed".

  // Built-in scripts, file and storage mappings, the site's session-start scripts, "running"
  // (or "destroyed" when a session-start script aborts the session, or on an unexpected
  // failure), then a delayed screenshot on a thread of its own. Platforms extend it.
  virtual void session_start(const nlohmann::ordered_json& details);
  // Mapping clean-up, storage unmapping, profile save, the site's session-end scripts, log-off;
  // "destroyed" at the end in every case. A failing clean-up of one mapping or a failing
  // log-off is logged and the remaining steps run. Platforms extend it.
  virtual void session_end(const nlohmann::ordered_json& details);

  // --- Platform operations -------------------------------------------------------------------

  // Runs a script with its variables defined in front of its own text.
  virtual void execute_script(const std::optional<std::string>& path,
                              const ScriptVariables& variables) = 0;
  // Fetches a file mapping's content and writes it to its destination for `username`.
  virtual void process_file_mapping(const nlohmann::ordered_json& mapping,
                                    const std::optional<std::string>& username) = 0;
  // Applies the site's registry files (Windows).
  virtual void apply_registry_settings() = 0;
  // The user's home or profile folder, or absent (with a warning) when there is none.
  virtual std::optional<std::string> get_user_profile_dir(
      const std::optional<std::string>& username) = 0;
  // The user's Downloads folder, or absent.
  virtual std::optional<std::string> get_user_downloads_dir(
      const std::optional<std::string>& username) = 0;
  // The path with "~" and "$HOME" replaced for `username` (or the service account without one).
  virtual std::string replace_path_variables(const std::string& path,
                                             const std::optional<std::string>& username) = 0;
  // Ends the user's session on this host.
  virtual void logoff_user_session(const nlohmann::ordered_json& dude_zo,
                                   const std::optional<std::string>& username) = 0;
  // Whether a directory listing hides the file.
  virtual bool is_file_hidden(const std::string& path) const = 0;
  // Makes the calling thread act as the user while the returned scope lives, when the scope's
  // active() is true; destroying the scope always reverts the thread. Other threads are never
  // affected.
  virtual std::unique_ptr<ImpersonationScope> impersonate_user(const std::string& username) = 0;
  // The operating system's identifier of the user's session, or absent.
  virtual std::optional<std::int64_t> get_system_session_id(
      const std::optional<std::string>& username, const nlohmann::ordered_json& dude_zo) = 0;
  // Starts a program in the user's interactive session; its process id, or absent.
  virtual std::optional<std::int64_t> launch_application_as_user(const std::string& username,
                                                                 const std::string& program,
                                                                 const std::string& arguments) = 0;
  // The path of a PNG file holding the user's current desktop, or absent.
  virtual std::optional<std::string> screenshot(const std::string& username) = 0;
  // Height divided by width of the monitor the user's desktop shows on. Throws, with a text
  // fit for the caller, unless exactly one monitor is reported.
  virtual double get_aspect_ratio(const std::string& username) = 0;
  // Starts the watermark program for the user and watches its first `watermark_timeout`;
  // `on_failure`, when given, runs at most once when the program cannot be started or exits
  // within that time. Returns once the program is started or the start has failed.
  virtual void launch_watermark_application_as_user(
      const std::string& username, const WatermarkArguments& arguments,
      std::chrono::seconds session_wait = std::chrono::seconds(60),
      std::chrono::seconds watermark_timeout = std::chrono::seconds(10),
      std::function<void()> on_failure = {}) = 0;
  // No behaviour on any platform; nothing calls it.
  virtual void apply_policy() {}

  // --- Provided for the platforms and the orchestration --------------------------------------

  // Waits `delay` on the process clock, then takes a screenshot for the user and drops it, so
  // that a fresh screenshot file lies on disk shortly after a session starts.
  virtual void delayed_screenshot(const std::string& username, std::chrono::seconds delay);
  // Deletes the file a mapping wrote: its destination with the path variables replaced for
  // `username`, when that names an existing regular file (debug "File removed: {path}"). A
  // missing destination or a directory is left alone. Throws when the record has no text
  // destination or the deletion fails.
  virtual void clean_file_mapping(const nlohmann::ordered_json& mapping,
                                  const std::optional<std::string>& username);

 protected:
  // session_start's common steps; true when the session was reported "running".
  bool run_session_start(const nlohmann::ordered_json& details);
  // Whether the values a check-in needs are all set.
  bool configured_for_check_in() const;
  // Runs `step` on the calling thread with the file-system rights the platform gives work
  // inside `username`'s home; the service's own rights by default. May throw.
  virtual void as_user_files_owner(const std::optional<std::string>& /*username*/,
                                   const std::function<void()>& step) {
    step();
  }

 private:
  std::chrono::milliseconds refresh_attempt();
  // The paths of the entries of the site folder `folder` under script_path whose names do not
  // contain "_tmp" followed by the extension (with `extension_only`, also only names ending in
  // the extension), in listing order. Empty when script_path or the folder does not exist.
  std::vector<std::string> site_scripts(const std::string& folder, bool extension_only) const;

  std::string version_;
  logging::Logger& logger_;
  std::chrono::seconds request_timeout_{5};
  ConfigStore config_;
};

}  // namespace agents
