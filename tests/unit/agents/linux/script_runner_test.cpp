// The bash script runner: the variable preamble, the temporary copy, the choice of account, the
// report and the failure rules of session-start scripts.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "linux_agent_fixture.h"

namespace linux_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class LinuxAgentScripts : public LinuxAgentTest {
 protected:
  // Writes under scripts/, the script_path the fixture puts in the configuration, and returns the
  // full path.
  std::string script(const std::string& name, const std::string& text) {
    return dir_.write("scripts/" + name, text);
  }
  // Entries left in the temporary script folder.
  std::size_t leftovers() const {
    std::error_code ec;
    std::size_t count = 0;
    // A missing tmp folder sets ec and counts as zero, so the check passes whether the agent
    // removes the folder or only its files.
    for (fs::directory_iterator it(scripts() + "/tmp", ec), end; !ec && it != end; ++it) ++count;
    return count;
  }
  // The one line that begins with `prefix`; empty when there is not exactly one.
  std::string only_line(const std::string& prefix) const {
    auto found = lines_starting(prefix);
    // Returns empty on zero or several matches, so an equality check also catches a duplicated
    // report.
    return found.size() == 1 ? found.front() : "";
  }
};

TEST_F(LinuxAgentScripts, VariablesReachTheScriptAsTheirValueText) {
  std::string path = script("vars.sh",
                            "printf '%s|' \"$n\" \"$t\" \"$f\" \"$i\" \"$x\" \"$e\" "
                            "\"$_is_session_start\" \"$m\"\n");
  // One value of each JSON type: the report shows null as None, true as True and 1.0 as 1.0. x
  // holds quotes, a command substitution and a trailing backslash, all of which must reach the
  // script literally.
  Json vars = {{"n", nullptr},  {"t", true}, {"f", 1.0},  {"i", -5},
               {"x", "a \"b\" $(touch " + dir_ / "pwned" + ") 'c'\\"},
               {"e", ""},        {"_is_session_start", true}, {"m", "two\nlines\n\n"}};
  agent().execute_script(path, vars);

  std::string report = fmt::format("INFO Script \"{}\" for \"None\" completed with exit code 0\n"
                                   "Script Output:\n",
                                   path);
  // Lines of the output, each behind a TAB.
  report += "\tNone|True|1.0|-5|a \"b\" $(touch " + dir_ / "pwned" + ") 'c'\\||True|two\n\tlines|\n";
  EXPECT_EQ(only_line("INFO Script "), report);
  // No dude_zo is passed, so the session part of the start line reads (None).
  EXPECT_TRUE(logged(fmt::format("INFO Executing script \"{}\" for \"None\" (None)", path)));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));  // values are data, never code
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(LinuxAgentScripts, TemporaryCopyIsPrivateNamedByUuidAndHasUnixLineEnds) {
  // With CR line ends bash would see "then\r" and "fi\r" and fail.
  std::string path = script(
      "crlf.sh",
      "x=1\r\nif [ \"$x\" = 1 ]; then\r\n  echo ok\r\nfi\r"
      "stat -c '%a %U' \"$0\"\r\nbasename \"$0\"\r\ndirname \"$0\"\r\n"
      "grep -c \"$(printf '\\r')\" \"$0\" || true\r\n");
  // A null username means no account switch; dude_zo s-1 appears in the start line.
  agent().execute_script(path, Json{{"username", nullptr}, {"dude_zo", "s-1"}});

  auto found = lines_starting("INFO Script ");
  ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(lines());
  std::smatch m;
  // The output must read, in order: ok from the if block; mode 600 owned by root; a 32-hex-digit
  // name joined by _ to the original name; the copy's folder; and a count of 0 lines in the copy
  // holding a CR.
  ASSERT_TRUE(std::regex_search(
      found[0], m,
      std::regex("Script Output:\n\tok\n\t600 root\n\t([0-9a-f]{32})_crlf\\.sh\n\t(.*)\n\t0\n$")))
      << found[0];
  // The copy lives in scripts/tmp, not beside the original.
  EXPECT_EQ(m[2].str(), scripts() + "/tmp");
  EXPECT_TRUE(logged(fmt::format("INFO Executing script \"{}\" for \"None\" (s-1)", path)));
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(LinuxAgentScripts, ScriptNeedingAUserIsSkippedWithoutOne) {
  // Three spellings of a username reference, each tried with a null and with an empty username.
  for (const char* text : {"echo $username\n", "echo ${username}\n", "# {username}\n"}) {
    for (const Json& user : {Json(nullptr), Json("")}) {
      sink_->clear();
      // The touch is the first line, so any run at all would leave ran behind.
      std::string path = script("needs_user.sh", std::string("touch ") + dir_ / "ran\n" + text);
      agent().execute_script(path, Json{{"username", user}, {"_is_session_start", true}});
      EXPECT_EQ(lines(), std::vector<std::string>{fmt::format(
                             "WARNING Script {} requires username but username is None. "
                             "Skipping execution.",
                             path)});
      EXPECT_FALSE(fs::exists(dir_ / "ran"));
      // The skip happens before any copy is made, so not even the tmp folder appears.
      EXPECT_FALSE(fs::exists(scripts() + "/tmp"));  // nothing written
    }
  }
}

TEST_F(LinuxAgentScripts, MissingScriptIsAnErrorLineOnly) {
  agents::LinuxAgent& a = agent();
  Json start = {{"_is_session_start", true}};
  // None of these three calls throws, even with the session-start flag set; each gives one error
  // line.
  EXPECT_NO_THROW(a.execute_script(dir_ / "scripts/none.sh", start));
  EXPECT_NO_THROW(a.execute_script(std::nullopt, start));
  EXPECT_NO_THROW(a.execute_script(scripts(), start));  // a folder is no script
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         fmt::format("ERROR The target script ({}) does not exist.",
                                     dir_ / "scripts/none.sh"),
                         "ERROR The target script (None) does not exist.",
                         fmt::format("ERROR The target script ({}) does not exist.", scripts())}));
}

// A failing run reaches the caller only when it is a session-start script.
TEST_F(LinuxAgentScripts, FailuresOfSessionStartScriptsReachTheCaller) {
  struct Case {
    const char* name;
    const char* text;
    bool report_expected;  // false: the run fails before or while building the report
  } cases[] = {
      {"exit3.sh", "printf 'out\\r\\nmore'\necho bad >&2\nexit 3\n", true},
      {"binary.sh", "printf '\\377'\nexit 0\n", false},  // output that is not UTF-8
  };
  for (const auto& c : cases) {
    for (bool session_start : {true, false}) {
      sink_->clear();
      std::string path = script(c.name, c.text);
      Json vars = {{"username", "ann"}, {"dude_zo", "s-9"}};
      // Only the session-start variant carries the flag, and only its failures must be thrown.
      if (session_start) vars["_is_session_start"] = true;
      bool thrown = false;
      try {
        agent().execute_script(path, vars);
      } catch (const agents::ScriptFailed& e) {
        thrown = true;
        EXPECT_EQ(std::string(e.what()), "Startup script failed: " + path);
      } catch (const std::exception&) {
        thrown = true;
        EXPECT_FALSE(c.report_expected);
      }
      EXPECT_EQ(thrown, session_start) << c.name;
      // The copy is deleted even when the run throws.
      EXPECT_EQ(leftovers(), 0u) << c.name;

      if (c.report_expected) {
        EXPECT_EQ(only_line("WARNING Script "),
                  fmt::format("WARNING Script \"{}\" for \"ann\" completed with exit code 3\n"
                              "Script Output:\n\tout\n\tmore\nError Output:\n\tbad\n",
                              path));
        std::string aborted = fmt::format(
            "ERROR Startup script {} failed (exit code 3). Aborting session.", path);
        EXPECT_EQ(logged(aborted), session_start) << c.name;
        std::string failure = only_line("ERROR Failure during script execution: ");
        if (session_start)
          EXPECT_NE(failure.find("Startup script failed: " + path), std::string::npos) << failure;
        else
          EXPECT_EQ(lines().size(), 2u) << "only the start line and the report";
      } else {
        EXPECT_EQ(lines_starting("INFO Script ").size(), 0u);
        // The failure text must mention UTF-8, because the script printed a byte that is not valid
        // UTF-8.
        EXPECT_NE(only_line("ERROR Failure during script execution: ").find("UTF-8"),
                  std::string::npos);
      }
    }
  }
}

TEST_F(LinuxAgentScripts, AnInvalidUserNameNeverReachesTheCommandLine) {
  std::string path = script("named.sh", std::string("touch ") + dir_ / "ran\n");
  // Each name would change a path or a command line: a parent folder, an option, or a path with a
  // slash.
  for (const char* name : {"..", "-x", "a/b"}) {
    sink_->clear();
    // Thrown with the session-start flag and only logged without it; both runs log a failure line,
    // which gives two per name.
    EXPECT_THROW(agent().execute_script(path, Json{{"username", name}, {"_is_session_start", true}}),
                 std::invalid_argument);
    EXPECT_NO_THROW(agent().execute_script(path, Json{{"username", name}}));
    EXPECT_EQ(lines_starting("ERROR Failure during script execution: ").size(), 2u) << name;
    EXPECT_FALSE(fs::exists(dir_ / "ran")) << name;
    EXPECT_EQ(leftovers(), 0u);
  }
}

TEST_F(LinuxAgentScripts, AVariableNameTheShellWouldReadAsCodeIsRefused) {
  std::string path = script("plain.sh", "exit 0\n");
  // The variable name carries a command; the run is refused with a single error line, and the
  // script never runs.
  agent().execute_script(path, Json{{"a;touch " + dir_ / "pwned" + ";b", "v"}});
  EXPECT_EQ(lines_starting("ERROR Failure during script execution: ").size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_EQ(leftovers(), 0u);
}

// Which command runs the script, seen through a stand-in runuser that records its arguments
// and then runs the rest of its command line.
TEST_F(LinuxAgentScripts, RunsThroughRunuserOnlyForAUserWithAHome) {
  std::string log = dir_ / "runuser.log";
  std::string fake = dir_.write("bin/runuser", "#!/bin/sh\necho \"$@\" >> " + log +
                                                   "\nshift 3\nexec \"$@\"\n");
  ::chmod(fake.c_str(), 0755);
  ScopedEnv path_env("PATH", dir_ / "bin" + ":" + std::getenv("PATH"));
  fs::create_directories(homes() + "/ann");
  // root gets a home folder too, so its case fails on the name and not on a missing home.
  fs::create_directories(homes() + "/root");
  std::string site = script("site.sh", "echo ran\n");
  std::string builtin = script("builtin/create_local_account.sh", "echo ran\n");

  struct Case {
    std::string path;
    Json user;
    bool through_runuser;
  } cases[] = {
      {site, "ann", true},
      {builtin, "ann", false},  // it makes the account: it runs as the service
      {site, "root", false},
      {site, "bob", false},  // no home
      {site, nullptr, false},
      {site, "", false},
  };
  for (const auto& c : cases) {
    fs::remove(log);
    sink_->clear();
    agent().execute_script(c.path, Json{{"username", c.user}});
    EXPECT_EQ(lines_starting("INFO Script ").size(), 1u) << ::testing::PrintToString(lines());
    if (c.through_runuser) {
      std::string args = testsupport::read_file(log);
      EXPECT_TRUE(std::regex_match(
          args, std::regex("-u ann -- /bin/bash " + scripts() + "/tmp/[0-9a-f]{32}_site\\.sh\n")))
          << args;
    } else {
      // Every other case runs without runuser, so its log never appears.
      EXPECT_FALSE(fs::exists(log)) << c.user.dump() << " " << c.path;
    }
  }
}

class LinuxAgentScriptsRoot : public LinuxAgentScripts {
 protected:
  void SetUp() override {
    if (!is_root()) GTEST_SKIP() << "needs root";
    // The user must reach the temporary copy.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec |
                                     fs::perms::others_exec);
  }
};

TEST_F(LinuxAgentScriptsRoot, AUserWithAHomeRunsTheScriptAsThemselves) {
  TestUser user;
  // With the /home root, the TestUser has a real home, so the script runs through runuser.
  agents::LinuxAgent& a = agent("", "/home");
  std::string path = script("whoami.sh", "id -un\nstat -c '%a %U' \"$0\"\necho \"$username\"\n");
  a.execute_script(path, Json{{"username", user.name()}, {"dude_zo", "s-2"}});
  // id -un, the owner of the copy and $username all show the user, and the copy keeps mode 600.
  EXPECT_EQ(only_line("INFO Script "),
            fmt::format("INFO Script \"{}\" for \"{}\" completed with exit code 0\n"
                        "Script Output:\n\t{}\n\t600 {}\n\t{}\n",
                        path, user.name(), user.name(), user.name(), user.name()));
  EXPECT_EQ(leftovers(), 0u);

  // The account-making script runs as the service even for this user.
  sink_->clear();
  std::string builtin = script("builtin/create_local_account.sh", "id -un\n");
  a.execute_script(builtin, Json{{"username", user.name()}});
  // id -un prints root: the account-making script does not switch to the user.
  EXPECT_NE(only_line("INFO Script ").find("Script Output:\n\troot\n"), std::string::npos);
}

}  // namespace
}  // namespace linux_test
