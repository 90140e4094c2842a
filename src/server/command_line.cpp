/*
 * Parses the agent's arguments with CLI11 into a CommandLine. When no start follows, it returns a
 * CommandLineExit with the help text (code 0) or a usage error (code 2). The optional fields are
 * copied from locals only after a successful parse. --register-port replaces the default 443 only
 * when it was given.
 */
#include "server/command_line.h"

#include <CLI/CLI.hpp>

namespace server {

namespace {

// A value that is itself an option means the option's own value is missing.
const CLI::Validator kNotAnOption(
    [](std::string& value) -> std::string {
      // Rejects a value such as --cfg or -x, which means the option took the next option as its
      // value. A lone "-" and negative numbers such as -5 pass.
      if (value.size() > 1 && value[0] == '-' && !(value[1] >= '0' && value[1] <= '9'))
        return "expected one argument";
      return {};
    },
    "", "");

}  // namespace

std::variant<CommandLine, CommandLineExit> parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  CLI::App app{"Dezu agent: prepares this host for the deployment's user sessions."};
  // Unknown options and stray arguments are kept as extras instead of failing the parse.
  app.allow_extras();
  app.set_help_flag("-h,--help", "Show this help and exit");

  std::string register_port;
  std::optional<std::string> register_token, register_host, server_id;
  app.add_option("--cfg", cl.cfg, "Path to app config")->check(kNotAnOption)->expected(1);
  app.add_option("--debug", cl.debug, "Debug mode")->check(kNotAnOption)->expected(1);
  app.add_option("--register-token", register_token, "Register agent with Dezu deployment.")
      ->check(kNotAnOption);
  app.add_option("--register-host", register_host, "Hostname of the Dezu deployment.")
      ->check(kNotAnOption);
  auto* port = app.add_option("--register-port", register_port,
                              "Port number of the Dezu deployment.")
                   ->check(kNotAnOption);
  app.add_option("--api-url-prefix", cl.api_url_prefix, "Optional API URL prefix (e.g. /dezu)")
      ->check(kNotAnOption);
  app.add_option("--server-id", server_id, "The Server ID in Dezu for this server.")
      ->check(kNotAnOption);
  app.add_flag("--await-domain,!--no-await-domain", cl.await_domain,
               "Wait to register with Dezu until agent host is joined to a domain.");

  // CLI11 wants argv order reversed in a vector.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return CommandLineExit{0, app.help()};
  } catch (const CLI::ParseError& e) {
    return CommandLineExit{2, std::string("error: ") + e.what() + "\nRun with --help for usage.\n"};
  }
  cl.register_token = register_token;
  cl.register_host = register_host;
  cl.server_id = server_id;
  // count() tells a given port from none. register_port stays the integer 443 unless the option
  // appeared, and then holds the text exactly as typed.
  if (port->count() > 0) cl.register_port = register_port;
  return cl;
}

}  // namespace server
