// demo-deployment: plays the deployment for one machine's agent, for trying the agent out.
//
//   demo-deployment --state-dir DIR [--address A] [--port N] [--mappings FILE]
//       serves until SIGTERM or SIGINT, one line per request on standard output
//   demo-deployment --state-dir DIR --mint-registration-token
//   demo-deployment --state-dir DIR --mint-user-token USER [--ttl SECONDS]
//       print a token and exit
//
// The state folder holds its keys (see state.h); it is made on first use and reused after.
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include <CLI/CLI.hpp>

#include "demo_deployment/deployment.h"
#include "demo_deployment/state.h"
#include "demo_deployment/tokens.h"
#include "http/server.h"
#include "server/shutdown_signals.h"

namespace {

struct Options {
  std::string state_dir;
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::optional<std::string> mappings;
  bool mint_registration_token = false;
  std::optional<std::string> mint_user_token;
  std::int64_t ttl = 3600;
};

int serve(const Options& options) {
  // Blocks the stop signals before any thread starts, so only the watcher sees them.
  server::ShutdownSignals signals;

  demo::Mappings mappings;
  if (options.mappings) mappings = demo::load_mappings(*options.mappings);
  const demo::DemoState state = demo::DemoState::open(options.state_dir);
  const demo::TokenIssuer tokens(state.signing_private_pem, state.signing_public_pem);
  demo::Deployment deployment(tokens, state.signing_public_pem, std::move(mappings), std::cout);

  http::ServerOptions server_options;
  server_options.address = options.address;
  server_options.port = options.port;
  server_options.tls = state.tls;
  http::Server server(server_options,
                      [&deployment](http::Request& request) { return deployment.handle(request); });
  server.listen();
  deployment.note("demo deployment on https://localhost:" + std::to_string(server.port()) +
                  " (state in " + state.dir + ", trust " + state.ca_file() + ")");
  signals.on_signal([&server] { server.stop(); });
  server.run();
  signals.on_signal(nullptr);
  deployment.note("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app("A local stand-in for the deployment, for trying the agent out.",
               "demo-deployment");
  app.add_option("--state-dir", options.state_dir, "Folder for its keys and certificate")
      ->required();
  app.add_option("--address", options.address, "Address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "Port to listen on (0: any free one)")
      ->capture_default_str();
  app.add_option("--mappings", options.mappings,
                 "JSON file with the file_mappings and storage_mappings to hand out")
      ->check(CLI::ExistingFile);
  auto* registration = app.add_flag("--mint-registration-token", options.mint_registration_token,
                                    "Print a registration token and exit");
  auto* user = app.add_option("--mint-user-token", options.mint_user_token,
                              "Print a token for this system user and exit");
  app.add_option("--ttl", options.ttl, "Lifetime of the user token in seconds")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  registration->excludes(user);
  CLI11_PARSE(app, argc, argv);

  try {
    if (options.mint_registration_token || options.mint_user_token) {
      const demo::DemoState state = demo::DemoState::open(options.state_dir);
      const demo::TokenIssuer tokens(state.signing_private_pem, state.signing_public_pem);
      std::cout << (options.mint_user_token ? tokens.user(*options.mint_user_token, options.ttl)
                                            : tokens.registration())
                << std::endl;
      return 0;
    }
    return serve(options);
  } catch (const std::exception& e) {
    std::cerr << "demo-deployment: " << e.what() << std::endl;
    return 1;
  }
}
