/*
 * Tests parse_command_line, which returns either a CommandLine with the options' values or a
 * CommandLineExit carrying an exit code and, for help, the usage text.
 */
#include "server/command_line.h"

#include <gtest/gtest.h>

namespace {

using server::CommandLine;
using server::CommandLineExit;
using server::parse_command_line;

// An unexpected exit is recorded as a failure naming its code, and a default CommandLine is
// returned so the calling test goes on with defaults instead of crashing on the variant.
CommandLine parsed(std::vector<std::string> args) {
  auto result = parse_command_line(args);
  auto* cl = std::get_if<CommandLine>(&result);
  if (!cl) {
    ADD_FAILURE() << "exit " << std::get<CommandLineExit>(result).exit_code;
    return {};
  }
  return *cl;
}

TEST(CommandLine, DefaultsKeepTheirTypes) {
  CommandLine cl = parsed({});
  EXPECT_EQ(cl.cfg, "config.yaml");
  EXPECT_FALSE(cl.debug_on());
  EXPECT_FALSE(cl.register_token);
  EXPECT_FALSE(cl.register_host);
  EXPECT_FALSE(cl.server_id);
  // The default port compares equal to the integer 443, while a port that is given arrives as the
  // string "8443" in the next test.
  EXPECT_EQ(cl.register_port, 443);
  EXPECT_EQ(cl.api_url_prefix, "");
  EXPECT_FALSE(cl.await_domain);
}

TEST(CommandLine, ValuesArriveAsText) {
  CommandLine cl = parsed({"--cfg", "/etc/a.yaml", "--register-token", "t", "--register-host",
                           "dep.example", "--register-port=8443", "--api-url-prefix", "/dezu",
                           "--server-id", "s-1", "--await-domain"});
  EXPECT_EQ(cl.cfg, "/etc/a.yaml");
  EXPECT_EQ(cl.register_token, "t");
  EXPECT_EQ(cl.register_host, "dep.example");
  // The "--name=value" form is accepted as well as a value in the next argument.
  EXPECT_EQ(cl.register_port, "8443");
  EXPECT_EQ(cl.api_url_prefix, "/dezu");
  EXPECT_EQ(cl.server_id, "s-1");
  EXPECT_TRUE(cl.await_domain);
  // Of --await-domain and --no-await-domain, the later one wins.
  EXPECT_FALSE(parsed({"--await-domain", "--no-await-domain"}).await_domain);
}

TEST(CommandLine, DebugIsOnOnlyForTheTextOne) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"0", false}, {"true", false}, {"01", false}, {"yes", false}};
  // Only the exact text "1" turns debug on; "01", "true" and "yes" do not.
  for (const auto& c : cases) EXPECT_EQ(parsed({"--debug", c.value}).debug_on(), c.on) << c.value;
}

TEST(CommandLine, UnknownOptionsAreIgnoredWithTheirValues) {
  // "--foo" swallows "bar", "--baz=1" carries its own value, and the positional "stray" is
  // dropped, while --cfg still takes its value.
  CommandLine cl = parsed({"--foo", "bar", "--cfg", "x.yaml", "--baz=1", "stray"});
  EXPECT_EQ(cl.cfg, "x.yaml");
}

TEST(CommandLine, HelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"--cfg"}, 2},
      {{"--cfg", "--debug", "1"}, 2},
      {{"--register-token"}, 2},
      {{"--await-domain=maybe"}, 2},
  };
  // Help exits with 0 and usage errors with 2. The usage errors are an option missing its value, a
  // value that is itself an option as in "--cfg --debug 1", and an on/off flag given a value with
  // "=".
  for (const auto& c : cases) {
    auto result = parse_command_line(c.args);
    auto* exit = std::get_if<CommandLineExit>(&result);
    ASSERT_NE(exit, nullptr) << c.args[0];
    EXPECT_EQ(exit->exit_code, c.code) << c.args[0];
  }
  auto help = std::get<CommandLineExit>(parse_command_line({"--help"}));
  // The help text must contain the description of every option.
  for (const char* text : {"Path to app config", "Debug mode", "Register agent with Dezu deployment.",
                           "Hostname of the Dezu deployment.", "Port number of the Dezu deployment.",
                           "Optional API URL prefix (e.g. /dezu)",
                           "The Server ID in Dezu for this server.",
                           "Wait to register with Dezu until agent host is joined to a domain."})
    EXPECT_NE(help.text.find(text), std::string::npos) << text;
}

}  // namespace
