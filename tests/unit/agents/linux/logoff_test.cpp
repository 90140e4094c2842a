// Log-off of a Linux user, with stand-ins for pkill and loginctl that record their arguments.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "linux_agent_fixture.h"

namespace linux_test {
namespace {

namespace fs = std::filesystem;

class LinuxAgentLogoff : public LinuxAgentTest {
 protected:
  LinuxAgentLogoff() {
    for (const char* tool : {"pkill", "loginctl"}) {
      std::string path = dir_.write(std::string("bin/") + tool,
                                    fmt::format("#!/bin/sh\necho {} \"$@\" >> {}\n", tool, calls_));
      ::chmod(path.c_str(), 0755);
    }
  }
  // Empty when no tool ran, because only a tool call creates the log.
  std::string calls() const { return fs::exists(calls_) ? testsupport::read_file(calls_) : ""; }
  std::string marker() const { return homes() + "/ann/.zuzu_rov"; }

  std::string calls_ = dir_ / "calls.log";
  ScopedEnv path_{"PATH", dir_ / "bin" + ":" + std::getenv("PATH")};
};

TEST_F(LinuxAgentLogoff, EndsTheUsersProcessesUnlessOtherSessionsRemain) {
  const std::string kill = "pkill -KILL -u ann\nloginctl terminate-user ann\n";
  // Going by the cases, two entries starting with .map_storage_pids_ keep the logoff partial; one
  // such entry, one plus an undotted map_storage_pids_2, or none at all leads to pkill followed by
  // loginctl.
  struct Case {
    std::vector<std::string> entries;  // in the marker folder; empty: no folder
    bool full_logoff;
  } cases[] = {
      {{".map_storage_pids_1", ".map_storage_pids_2", "other"}, false},
      {{".map_storage_pids_1", "other", "map_storage_pids_2"}, true},
      {{"other"}, true},
      {{}, true},
  };
  for (const auto& c : cases) {
    sink_->clear();
    fs::remove(calls_);
    fs::create_directories(homes() + "/ann");
    for (const auto& entry : c.entries) dir_.write("home/ann/.zuzu_rov/" + entry, "");

    agent().logoff_user_session("s-1", "ann");

    EXPECT_EQ(lines().front(), "INFO Logging off Linux user session for 'ann' (dude_zo=s-1)");
    EXPECT_EQ(calls(), c.full_logoff ? kill : "") << c.entries.size();
    // The marker folder survives only when the full logoff is skipped; a full logoff removes it.
    EXPECT_EQ(fs::exists(marker()), !c.full_logoff && !c.entries.empty());
    EXPECT_EQ(logged("INFO User ann still has other active sessions; skipping full logoff."),
              !c.full_logoff);
    // Removed so the next case starts without a marker folder.
    fs::remove_all(marker());
  }
}

TEST_F(LinuxAgentLogoff, RefusesUsersWithoutAHomeAndTheSuperuser) {
  struct Case {
    std::optional<std::string> user;
    std::string line;
  } cases[] = {
      {std::nullopt,
       "WARNING Cannot log off session for 'None': no home directory found. Skipping cleanup."},
      {"-1",  // would read as an option of pkill
       "WARNING Cannot log off session for '-1': no home directory found. Skipping cleanup."},
      {"root", "ERROR Refusing to log off 'root': it is the superuser account."},
  };
  for (const auto& c : cases) {
    sink_->clear();
    // No session id is given; the cases turn on the user alone.
    agent().logoff_user_session(nullptr, c.user);
    EXPECT_TRUE(logged(c.line)) << ::testing::PrintToString(lines());
  }
  EXPECT_EQ(calls(), "");
}

TEST_F(LinuxAgentLogoff, AToolThatCannotStartIsLogged) {
  // PATH points at a folder that does not exist, so neither tool can start; the failure is logged
  // after the start line instead of being thrown.
  ScopedEnv empty_path("PATH", dir_ / "nothing");
  agent().logoff_user_session("s-1", "ann");
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_TRUE(lines()[1].starts_with("ERROR Failed to log off Linux user 'ann': ")) << lines()[1];
}

class LinuxAgentLogoffRoot : public LinuxAgentLogoff {
 protected:
  void SetUp() override {
    if (!is_root()) GTEST_SKIP() << "needs root";
  }
};

TEST_F(LinuxAgentLogoffRoot, AnotherNameOfTheSuperuserIsRefusedToo) {
  // A random name given uid 0 and gid 0 with useradd -o, so the refusal must go by the account's
  // id and not by the name root.
  const std::string alias = "dzr" + util::uuid4_hex().substr(0, 12);
  ASSERT_EQ(platform::run({"useradd", "-o", "-u", "0", "-g", "0", "-M", "-d", "/nonexistent",
                           alias})
                .exit_code,
            0);
  agent().logoff_user_session("s-1", alias);
  // Removed before the checks, so a failed expectation does not leave an extra uid-0 account
  // behind.
  platform::run({"userdel", "-f", alias});
  EXPECT_TRUE(logged(fmt::format("ERROR Refusing to log off '{}': it is the superuser account.",
                                 alias)));
  EXPECT_EQ(calls(), "");
}

}  // namespace
}  // namespace linux_test
