/*
 * Takes the process from its command line to an exit code. run parses the arguments, creates the
 * signal watcher and calls start. start builds the platform agent, sets the log level, checks that
 * the configuration file can be opened for writing and attaches the log sinks. run_mode then waits
 * for a domain, registers the agent or serves HTTP. Any exception escaping start becomes exit code
 * 1, except ExitRequest, which carries its own code. Timer chains started along the way are kept
 * in BackgroundTimers, and run stops them however start ends.
 */
#include "server/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "agents/platform_agent.h"
#include "crypto/jwt.h"
#include "crypto/self_signed.h"
#include "http/server.h"
#include "logging/remote_sink.h"
#include "logging/stream_sink.h"
#include "server/api.h"
#include "server/command_line.h"
#include "server/shutdown_signals.h"
#include "server/startup_arguments.h"
#include "util/timer_chain.h"
#include "util/value_text.h"
#include "util/version.h"

namespace server {

namespace fs = std::filesystem;

namespace {

// Ends the start-up with an exit code; passes through the failure handling unchanged.
struct ExitRequest {
  int code;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Throws runtime_error, which run turns into exit code 1. The whole file is read in binary mode,
  // so the PEM text is kept byte for byte.
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool names_existing_file(const agents::ConfigStore::Value& value) {
  std::error_code ec;
  // The error_code form keeps is_regular_file from throwing, so any error counts as no file. A
  // directory, an empty string or a non-string value also counts as none.
  return value.is_string() && !value.get<std::string>().empty() &&
         fs::is_regular_file(value.get<std::string>(), ec);
}

std::uint16_t configured_port(const agents::ConfigStore& config) {
  auto port = config.port();
  // Only integer values from 0 to 65535 pass. A string such as "8443" or a floating-point number
  // is refused, and the message shows the value as text.
  if (!port.is_number_integer() || port.get<std::int64_t>() < 0 || port.get<std::int64_t>() > 65535)
    throw std::runtime_error("The configured port (" + util::value_text(port) +
                             ") is not a TCP port number.");
  return static_cast<std::uint16_t>(port.get<std::int64_t>());
}

// TLS from the configured certificate and key when both files exist, else a self-signed
// certificate made now.
http::TlsIdentity tls_identity(const agents::ConfigStore& config) {
  auto cert = config.server_public_key();
  auto key = config.server_private_key();
  // Both files must exist. When only one does, a fresh certificate and key are generated together
  // rather than mixing a configured half with a generated one.
  if (names_existing_file(cert) && names_existing_file(key))
    return {read_file(cert.get<std::string>()), read_file(key.get<std::string>())};
  crypto::PemIdentity generated;
  try {
    generated = crypto::generate_self_signed(config.hostname().value_or("localhost"));
  } catch (const std::exception&) {
    // A host name that cannot be a certificate's common name (too long, odd characters).
    generated = crypto::generate_self_signed("localhost");
  }
  return {std::move(generated.certificate_pem), std::move(generated.private_key_pem)};
}

void attach_local_sink(logging::Logger& logger, const agents::ConfigStore& config) {
  auto log_file = config.log_file();
  // An existing file sink is kept as it is. A file sink is added when a log file is configured; a
  // console sink is added only when no log file is configured and neither kind of sink is present
  // yet.
  bool has_file = logger.has_sink<logging::FileSink>();
  if (util::truthy(log_file) && !has_file) {
    logger.add_sink(std::make_shared<logging::FileSink>(util::value_text(log_file)));
  } else if (!has_file && !logger.has_sink<logging::ConsoleSink>()) {
    logger.add_sink(std::make_shared<logging::ConsoleSink>());
  }
}

// Built from the configuration of this moment; later saves update only its token.
void attach_remote_sink(logging::Logger& logger, const agents::ConfigStore& config) {
  // Returns early when a sink of this type is already attached, so a second call adds nothing.
  if (logger.has_sink<logging::RuriDodUraruva>()) return;
  logger.add_sink(std::make_shared<logging::RuriDodUraruva>(
      util::optional_text(config.agent_jwt_token()), util::optional_text(config.api_host()),
      util::value_text(config.api_port()), config.api_url_prefix(), config.hostname()));
}

void serve(agents::BaseAgent& agent, logging::Logger& logger, ShutdownSignals& signals) {
  const auto& config = agent.config();
  // api is declared before server, so it is destroyed after the server whose handler refers to it.
  Api api(agent, logger);

  http::ServerOptions options;
  // configured_port can throw before any server exists, and run reports that as exit code 1.
  options.port = configured_port(config);
  if (util::truthy(config.ssl())) options.tls = tls_identity(config);
  http::Server server(options, [&api](http::Request& request) { return api.handle(request); });

  logger.info(fmt::format("Starting Dezu Upload Server (version: {}) On Port {}", agent.version(),
                          options.port));
  server.listen();
  // The stop action captures the local server by reference. If a signal was already recorded,
  // on_signal calls stop at once.
  signals.on_signal([&server] { server.stop(); });
  server.run();
  // Clears the action before server goes out of scope, so a later signal cannot reach a destroyed
  // server.
  signals.on_signal(nullptr);
}

// The chains of timers started on the way; stopped whichever way the start-up ends.
struct BackgroundTimers {
  std::shared_ptr<util::TimerChain> token_refresh;
  std::shared_ptr<util::TimerChain> heartbeat;
  // Either pointer may be null when start-up ended before that chain was created.
  void stop() {
    if (heartbeat) heartbeat->stop();
    if (token_refresh) token_refresh->stop();
  }
};

bool is_joined_to_domain(logging::Logger& logger) {
  logger.debug("Skipping Domain join on Linux");
  // Always reports joined, so neither await_domain branch in run_mode waits or saves.
  return true;
}

void send_heartbeat(agents::BaseAgent* agent) {
  if (agent == nullptr) return;
  agent->logger().debug("Sending heartbeat to Dezu deployment.");
  // A failed result is logged as an error and not thrown.
  auto result = agent->ready();
  if (!result.success)
    agent->logger().error("Heartbeat to API servers failed: " + result.reason + ".");
  else
    agent->logger().info("Heartbeat result: " + result.reason);
}

std::string text_or_empty(const nlohmann::ordered_json& value) {
  // Null becomes an empty string, so a saved null counts as not given in the emptiness checks of
  // run_mode.
  return value.is_null() ? std::string() : util::value_text(value);
}

int register_mode(agents::BaseAgent& agent, logging::Logger& logger, const std::string& token,
                  const std::string& host, const nlohmann::ordered_json& port,
                  const std::string& server_id, const std::string& api_url_prefix,
                  const std::string& config_dir) {
  // Without a server id, the token is only decoded, not verified, so text that is not a JWT at all
  // is refused before register_agent is called.
  if (server_id.empty()) {
    try {
      crypto::decode_unverified(token);
    } catch (const std::exception&) {
      logger.error("The registration token is invalid.");
      return 1;
    }
  }
  auto result = agent.register_agent(token, host, port, api_url_prefix, true, false);
  if (!result.success) {
    logger.error("Registration failed: " + result.reason);
    if (result.trace) logger.error(*result.trace);
    return 1;
  }
  logger.info("Server agent successfully registered, be sure to restart the service.");
  // The saved parameters are cleared only after a successful registration. After a failure they
  // stay, and the next start loads them and registers again.
  clear_startup_parameters(config_dir, logger);
  return 0;
}

// Decides what the process does after its sinks are attached: wait for a domain, register, or
// serve. Returns the exit code.
int run_mode(const CommandLine& command_line, agents::BaseAgent& agent, logging::Logger& logger,
             ShutdownSignals& signals, BackgroundTimers& timers) {
  // The saved start-up parameters live beside the configuration file. A bare file name gives an
  // empty directory, which arguments_path turns into ".".
  const std::string config_dir = fs::path(agent.config_file()).parent_path().string();

  std::string token = command_line.register_token.value_or("");
  std::string host = command_line.register_host.value_or("");
  nlohmann::ordered_json port = command_line.register_port;
  std::string server_id = command_line.server_id.value_or("");
  bool await_domain = command_line.await_domain;

  if (await_domain && !is_joined_to_domain(logger)) {
    logger.info("Flag --await-domain is set; waiting on domain configuration");
    // The arguments are saved so that a later start without them can still register once the
    // domain is joined.
    save_startup_parameters(config_dir,
                            {{"await_domain", true},
                             {"register_host", host},
                             {"register_port", port},
                             {"register_token", token},
                             {"server_id", server_id}},
                            logger);
    return 0;
  }

  // Saved values override the command line key by key. A key missing from the file keeps its
  // command-line value.
  auto saved = load_startup_parameters(config_dir, logger);
  if (!saved.empty()) {
    if (saved.contains("await_domain")) await_domain = util::truthy(saved["await_domain"]);
    if (saved.contains("register_host")) host = text_or_empty(saved["register_host"]);
    if (saved.contains("register_port")) port = saved["register_port"];
    if (saved.contains("register_token")) token = text_or_empty(saved["register_token"]);
    if (saved.contains("server_id")) server_id = text_or_empty(saved["server_id"]);
  }

  logger.info(fmt::format("Flag --await-domain is set to {} and {}", await_domain ? "True" : "False",
                          is_joined_to_domain(logger) ? "domain has been joined"
                                                      : "domain is not joined"));
  if (await_domain && !is_joined_to_domain(logger)) {
    logger.warning(
        "Waiting on domain configuration after service restart, service must be restarted "
        "manually to continue. This is expected behavior if running Dezu on a host which will be "
        "joined to a domain; this service will automatically be started after a reboot following "
        "the configuration of a domain.");
    // Waits in 60-second slices until a stop signal arrives, then exits with 0. No timer chain has
    // been started at this point.
    while (!signals.wait_for(std::chrono::seconds(60))) {
    }
    return 0;
  }

  // The token refresh starts for both registration and serving, and run stops it on every way out.
  timers.token_refresh = agent.refresh_token();

  // Token and host together start a registration. Only one of them is refused with exit code 1.
  // With neither, the process serves.
  if (!token.empty() && !host.empty())
    return register_mode(agent, logger, token, host, port, server_id, command_line.api_url_prefix,
                         config_dir);
  if (!token.empty() || !host.empty()) {
    logger.error(
        "To register the server, you must provide the --register-token and --register-host at "
        "minimum or use --register-gui for an interactive registration process.");
    return 1;
  }

  agent.startup();
  // The timer keeps a raw pointer. start releases the agent and never frees it, so the pointer
  // stays valid while the timer runs.
  agents::BaseAgent* heartbeat_agent = &agent;
  timers.heartbeat = util::TimerChain::set_interval([heartbeat_agent] { send_heartbeat(heartbeat_agent); },
                                                    std::chrono::seconds(120));
  // Sent once now, so the first heartbeat does not wait the full 120 seconds.
  send_heartbeat(&agent);
  serve(agent, logger, signals);
  return 0;
}

int start(const CommandLine& command_line, logging::Logger& logger, ShutdownSignals& signals,
          BackgroundTimers& timers) {
  logging::Level level = command_line.debug_on() ? logging::Level::Debug : logging::Level::Info;

  std::string config_file = find_config_file(command_line.cfg);
  // The platform agent lives until the process ends: timer threads and request threads may
  // still be inside it while the process goes down.
  agents::BaseAgent* agent =
      agents::make_platform_agent(config_file, util::kVersion, logger).release();

  // Debug logging is on when either the command line or the configuration's debug value asks for
  // it.
  if (util::truthy(agent->config().debug())) level = logging::Level::Debug;
  logger.set_level(level);

  // Opening for append checks that the file is writable without changing its contents. A missing
  // file is created empty with mode 0600.
  int fd = ::open(config_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::cout << "Configuration file (" << config_file
              << ") is not writeable. Ensure it exists and this application is run as "
                 "administrator or system."
              << std::endl;
    // The message goes to standard output because the local and remote sinks are attached only
    // after this check. ExitRequest bypasses the generic error log in run.
    throw ExitRequest{1};
  }
  ::close(fd);

  attach_local_sink(logger, agent->config());
  attach_remote_sink(logger, agent->config());

  return run_mode(command_line, *agent, logger, signals, timers);
}

}  // namespace

std::string find_config_file(const std::string& cfg) {
  std::error_code ec;
  // The error_code forms keep fs::exists from throwing, so an error reads as "does not exist".
  if (fs::exists(cfg, ec)) return cfg;
  if (fs::exists("config.yaml", ec)) return "config.yaml";
  return cfg;
}

int run(const std::vector<std::string>& args) {
  auto parsed = parse_command_line(args);
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
    // Text for exit code 0 goes to stdout; any other code sends it to stderr.
    std::fputs(exit->text.c_str(), exit->exit_code == 0 ? stdout : stderr);
    return exit->exit_code;
  }
  const auto& command_line = std::get<CommandLine>(parsed);

  logging::set_thread_name("MainThread");
  logging::Logger& logger = logging::Logger::get();
  // Created before the agent, its timers and the server start their threads, so those threads
  // inherit the blocked stop signals.
  ShutdownSignals signals;

  BackgroundTimers timers;
  int code = 0;
  try {
    code = start(command_line, logger, signals, timers);
  } catch (const ExitRequest& exit) {
    code = exit.code;
  } catch (...) {
    logger.exception("The agent stopped because of an unexpected error.");
    code = 1;
  }
  // Reached after a normal end and after every caught failure, so the heartbeat and token chains
  // are always stopped before returning.
  timers.stop();
  return code;
}

}  // namespace server
