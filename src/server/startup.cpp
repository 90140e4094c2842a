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
#include "crypto/self_signed.h"
#include "http/server.h"
#include "logging/stream_sink.h"
#include "server/api.h"
#include "server/command_line.h"
#include "server/shutdown_signals.h"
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
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool names_existing_file(const agents::ConfigStore::Value& value) {
  std::error_code ec;
  return value.is_string() && !value.get<std::string>().empty() &&
         fs::is_regular_file(value.get<std::string>(), ec);
}

std::uint16_t configured_port(const agents::ConfigStore& config) {
  auto port = config.port();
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
  bool has_file = logger.has_sink<logging::FileSink>();
  if (util::truthy(log_file) && !has_file) {
    logger.add_sink(std::make_shared<logging::FileSink>(util::value_text(log_file)));
  } else if (!has_file && !logger.has_sink<logging::ConsoleSink>()) {
    logger.add_sink(std::make_shared<logging::ConsoleSink>());
  }
}

void serve(agents::BaseAgent& agent, logging::Logger& logger, ShutdownSignals& signals) {
  const auto& config = agent.config();
  Api api(agent, logger);

  http::ServerOptions options;
  options.port = configured_port(config);
  if (util::truthy(config.ssl())) options.tls = tls_identity(config);
  http::Server server(options, [&api](http::Request& request) { return api.handle(request); });

  logger.info(fmt::format("Starting Dezu Upload Server (version: {}) On Port {}", agent.version(),
                          options.port));
  server.listen();
  signals.on_signal([&server] { server.stop(); });
  server.run();
  signals.on_signal(nullptr);
}

int start(const CommandLine& command_line, logging::Logger& logger, ShutdownSignals& signals) {
  logging::Level level = command_line.debug_on() ? logging::Level::Debug : logging::Level::Info;

  std::string config_file = find_config_file(command_line.cfg);
  auto agent = agents::make_platform_agent(config_file, util::kVersion, logger);

  if (util::truthy(agent->config().debug())) level = logging::Level::Debug;
  logger.set_level(level);

  int fd = ::open(config_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::cout << "Configuration file (" << config_file
              << ") is not writeable. Ensure it exists and this application is run as "
                 "administrator or system."
              << std::endl;
    throw ExitRequest{1};
  }
  ::close(fd);

  attach_local_sink(logger, agent->config());

  serve(*agent, logger, signals);
  return 0;
}

}  // namespace

std::string find_config_file(const std::string& cfg) {
  std::error_code ec;
  if (fs::exists(cfg, ec)) return cfg;
  if (fs::exists("config.yaml", ec)) return "config.yaml";
  return cfg;
}

int run(const std::vector<std::string>& args) {
  auto parsed = parse_command_line(args);
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->exit_code == 0 ? stdout : stderr);
    return exit->exit_code;
  }
  const auto& command_line = std::get<CommandLine>(parsed);

  logging::set_thread_name("MainThread");
  logging::Logger& logger = logging::Logger::get();
  ShutdownSignals signals;

  int code = 0;
  try {
    code = start(command_line, logger, signals);
  } catch (const ExitRequest& exit) {
    code = exit.code;
  } catch (...) {
    logger.exception("The agent stopped because of an unexpected error.");
    code = 1;
  }
  return code;
}

}  // namespace server
