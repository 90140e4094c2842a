// The clean-up of a user's mapped file at session end runs with the user's own rights: a
// folder or a link the user planted reaches no further than the user could delete.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "linux_agent_fixture.h"

namespace linux_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class LinuxMappingCleanupRoot : public LinuxAgentTest {
 protected:
  void SetUp() override {
    if (!is_root()) GTEST_SKIP() << "needs root";
  }
};

TEST_F(LinuxMappingCleanupRoot, DeletesAsTheUser) {
  TestUser user;
  agents::LinuxAgent& a = agent("", "/home");

  const std::string own = user.home() + "/own.txt";
  { std::ofstream(own) << "x"; }
  ASSERT_EQ(::chown(own.c_str(), user.info().uid, user.info().gid), 0);
  a.clean_file_mapping(Json{{"destination", "~/own.txt"}}, user.name());
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(logged("DEBUG File removed: " + own));

  // A root-owned folder in the home: the user may not delete what is in it, so neither may we.
  fs::create_directories(user.home() + "/locked");
  const std::string locked = user.home() + "/locked/kept.txt";
  { std::ofstream(locked) << "x"; }
  EXPECT_THROW(a.clean_file_mapping(Json{{"destination", "$HOME/locked/kept.txt"}}, user.name()),
               fs::filesystem_error);
  EXPECT_TRUE(fs::exists(locked));

  // A link to a folder of the service's: the file behind it stays.
  fs::create_directories(dir_ / "service");
  fs::permissions(dir_ / "service", fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
  fs::permissions(dir_.path(), fs::perms::others_exec, fs::perm_options::add);
  const std::string victim = dir_.write("service/victim.txt", "root only");
  ASSERT_EQ(::symlink((dir_ / "service").c_str(), (user.home() + "/planted").c_str()), 0);
  EXPECT_ANY_THROW(a.clean_file_mapping(Json{{"destination", "~/planted/victim.txt"}}, user.name()));
  EXPECT_TRUE(fs::exists(victim));
}

}  // namespace
}  // namespace linux_test
