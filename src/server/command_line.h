#pragma once
// The agent's command line. Every option takes one value except --await-domain (a flag with a
// --no-await-domain form). Options the program does not know are ignored with their values.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace server {

struct CommandLine {
  std::string cfg = "config.yaml";
  std::string debug = "0";  // debug is on only for the exact text "1"
  std::optional<std::string> register_token;
  std::optional<std::string> register_host;
  nlohmann::ordered_json register_port = 443;  // the integer 443, or the text given
  std::string api_url_prefix;
  std::optional<std::string> server_id;
  bool await_domain = false;

  bool debug_on() const { return debug == "1"; }
};

// What the program does when the command line does not lead to a start: print `text` to
// standard output (help) or standard error (usage error) and end with `exit_code`.
struct CommandLineExit {
  int exit_code = 0;
  std::string text;
};

std::variant<CommandLine, CommandLineExit> parse_command_line(const std::vector<std::string>& args);

}  // namespace server
