// Users' folders, path variables, hidden files and the operations that do nothing on Linux.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "agents/linux/linux_agent.h"
#include "platform/fs_identity.h"
#include "linux_agent_fixture.h"

namespace linux_test {
namespace {

namespace fs = std::filesystem;

using LinuxAgentUserEnv = LinuxAgentTest;

// Tests LinuxAgent's per-user helpers: hidden-file detection, expansion of ~ and $HOME, the
// profile and Downloads folders, impersonation, and the calls that do nothing on Linux. Most tests
// use the fixture agent, with homes either under the temporary folder or under /home, and check
// return values and log lines. Names that cannot be an account must come back as nothing and never
// enter a path. The root-only tests use a real account to check the file-system uid and gid during
// impersonation and on a created Downloads folder. The hidden-file cases show that only the last
// path component counts, so a trailing slash means not hidden.
TEST_F(LinuxAgentUserEnv, IsFileHiddenLooksAtTheLastComponentOnly) {
  struct Case {
    const char* path;
    bool hidden;
  } cases[] = {
      {".bashrc", true},          {"/home/ann/.cache", true}, {"/home/ann/.cache/", false},
      {"a.txt", false},           {"/home/.ann/a.txt", false}, {"/", false},
      {"", false},                {"dir/..", true},
  };
  for (const auto& c : cases) EXPECT_EQ(agent().is_file_hidden(c.path), c.hidden) << c.path;
}

TEST_F(LinuxAgentUserEnv, ReplacePathVariablesWithAUser) {
  // With a user, ~ and $HOME become /home/ann wherever they appear. The result is then normalised
  // lexically: .. drops its parent, never rises above /, and is kept when it leads a relative
  // path.
  agents::LinuxAgent& a = agent("", "/home");
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"~/docs/a.txt", "/home/ann/docs/a.txt"},
      {"$HOME/../x", "/home/x"},
      {"/data/~/x", "/data/home/ann/x"},  // plain text, anywhere in the path
      {"~/$HOME", "/home/ann/home/ann"},
      {"//srv//./a/b/", "/srv/a/b"},
      {"/../../etc", "/etc"},  // never above the root
      {"a/../../b", "../b"},
      {"./", "."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(a.replace_path_variables(c.path, "ann"), c.expected) << c.path;
  // Expansion with a valid name logs nothing.
  EXPECT_TRUE(lines().empty());
}

TEST_F(LinuxAgentUserEnv, ReplacePathVariablesWithoutAUserExpandsOnlyALeadingTilde) {
  // The trailing slash of HOME does not show in the results, as the first case's /srv/service
  // shows.
  ScopedEnv home("HOME", "/srv/service/");
  auto root = platform::lookup_user("root");
  ASSERT_TRUE(root);
  struct Case {
    const char* path;
    std::optional<std::string> user;
    std::string expected;
  } cases[] = {
      {"~", std::nullopt, "/srv/service"},
      {"~/x//y/", std::nullopt, "/srv/service/x/y"},
      {"~/x", "", "/srv/service/x"},  // an empty name is no user
      {"a/~/b", std::nullopt, "a/~/b"},
      {"$HOME/x", std::nullopt, "$HOME/x"},
      {"~root/x", std::nullopt, root->home + "/x"},
      {"~nosuchuser0d2f//x", std::nullopt, "~nosuchuser0d2f/x"},
  };
  // Without a user, only a leading ~ or ~name is expanded, from HOME or the account database; an
  // unknown ~name is kept but still normalised.
  for (const auto& c : cases)
    EXPECT_EQ(agent().replace_path_variables(c.path, c.user), c.expected) << c.path;
}

TEST_F(LinuxAgentUserEnv, ANameThatCannotBeAnAccountNeverBecomesPartOfAPath) {
  for (const char* name : {"..", ".", "a/b", "-rf"}) {
    sink_->clear();
    // An invalid name returns the input as given and logs one warning.
    EXPECT_EQ(agent().replace_path_variables("~/x", std::string(name)), "~/x") << name;
    EXPECT_EQ(lines_starting("WARNING Failed to expand path variables for '~/x': ").size(), 1u)
        << name;

    EXPECT_EQ(agent().get_user_profile_dir(std::string(name)), std::nullopt) << name;
    EXPECT_TRUE(logged(fmt::format("WARNING Invalid user name {}; no home directory.", name)));
  }
  // For .., homes()/.. would be dir_ itself, so no Downloads folder may appear there.
  EXPECT_EQ(agent().get_user_downloads_dir(std::string("..")), std::nullopt);
  EXPECT_TRUE(logged("WARNING No home directory found for .."));
  EXPECT_FALSE(fs::exists(dir_ / "Downloads"));
}

TEST_F(LinuxAgentUserEnv, ProfileDirIsTheHomePathWithoutLookingItUp) {
  // The path is built from the homes folder and the name, without checking that the account or the
  // folder exists.
  EXPECT_EQ(agent().get_user_profile_dir("nosuchuser0d2f"), homes() + "/nosuchuser0d2f");
  EXPECT_FALSE(fs::exists(homes() + "/nosuchuser0d2f"));
  for (const auto& name : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    sink_->clear();
    EXPECT_EQ(agent().get_user_profile_dir(name), std::nullopt);
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "WARNING No username provided to get_user_profile_dir. Returning None."});
  }
}

TEST_F(LinuxAgentUserEnv, DownloadsDirIsCreatedInAnExistingHomeOnly) {
  // The home must already exist; no folder is created for ann.
  EXPECT_EQ(agent().get_user_downloads_dir("ann"), std::nullopt);
  EXPECT_TRUE(logged("WARNING No home directory found for ann"));
  EXPECT_FALSE(fs::exists(homes() + "/ann"));

  EXPECT_EQ(agent().get_user_downloads_dir(std::nullopt), std::nullopt);
  EXPECT_TRUE(logged("WARNING No home directory found for None"));

  fs::create_directories(homes() + "/ann");
  for (int round = 0; round < 2; ++round) {  // a second call finds it there
    EXPECT_EQ(agent().get_user_downloads_dir("ann"), homes() + "/ann/Downloads");
    EXPECT_TRUE(fs::is_directory(homes() + "/ann/Downloads"));
  }

  // A home that is a file is no home; a Downloads that is a file is a failure.
  dir_.write("home/bob", "");
  EXPECT_EQ(agent().get_user_downloads_dir("bob"), std::nullopt);
  EXPECT_TRUE(logged("WARNING No home directory found for bob"));
  dir_.write("home/cid/Downloads", "");
  EXPECT_EQ(agent().get_user_downloads_dir("cid"), std::nullopt);
  // An error, not a warning: the home exists, but its Downloads entry is a file.
  EXPECT_EQ(lines_starting("ERROR Error resolving download dir for cid: ").size(), 1u);
}

TEST_F(LinuxAgentUserEnv, OperationsThatDoNothingOnLinux) {
  agents::LinuxAgent& a = agent();
  // Each of these calls returns nothing or an inactive scope, and none logs a line.
  EXPECT_FALSE(a.impersonate_user("ann")->active());
  EXPECT_EQ(a.get_system_session_id("ann", "s-1"), std::nullopt);
  EXPECT_EQ(a.launch_application_as_user("ann", "/bin/true", ""), std::nullopt);
  a.apply_policy();
  a.apply_registry_settings();
  EXPECT_TRUE(lines().empty());
}

class LinuxAgentUserEnvRoot : public LinuxAgentTest {
 protected:
  void SetUp() override {
    if (!is_root()) GTEST_SKIP() << "needs root";
  }
};

TEST_F(LinuxAgentUserEnvRoot, ImpersonationTakesOnTheUsersFileSystemIdentity) {
  TestUser user;
  agents::LinuxAgent& a = agent("", "/home");
  // The file-system uid before impersonation, kept to check that it is restored.
  const uid_t service = platform::current_fsuid();
  {
    auto scope = a.impersonate_user(user.name());
    EXPECT_TRUE(scope->active());
    EXPECT_EQ(platform::current_fsuid(), user.info().uid);
    EXPECT_EQ(platform::current_fsgid(), user.info().gid);
  }
  EXPECT_EQ(platform::current_fsuid(), service);
  // The superuser and names that are no account give an inactive scope that changes nothing.
  for (const char* name : {"root", "", "nosuchuser0d2f", "../x"}) {
    auto scope = a.impersonate_user(name);
    EXPECT_FALSE(scope->active()) << name;
    EXPECT_EQ(platform::current_fsuid(), service) << name;
  }
}

TEST_F(LinuxAgentUserEnvRoot, DownloadsDirBelongsToTheUser) {
  TestUser user;
  agents::LinuxAgent& a = agent("", "/home");
  // The first call creates Downloads, and the folder must belong to the user.
  ASSERT_EQ(a.get_user_downloads_dir(user.name()), user.home() + "/Downloads");
  struct stat st {};
  ASSERT_EQ(::stat((user.home() + "/Downloads").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.info().uid);
  EXPECT_EQ(st.st_gid, user.info().gid);
}

}  // namespace
}  // namespace linux_test
