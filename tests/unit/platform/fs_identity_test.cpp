/*
 * Tests the account-name rules, user lookup and FsIdentity, a scope that switches the calling
 * thread's filesystem uid, gid and supplementary groups to a user and restores them when it is
 * destroyed. Tests that need root get a throwaway account with an extra group from the fixture's
 * SetUp, and TearDown deletes it. The other tests check that unknown names, invalid names and root
 * leave the thread untouched. The main root test also runs a second thread gated by a promise, so
 * that thread reads its own identity while the scope is active in the first one.
 */
#include "platform/fs_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/process.h"
#include "platform/user_db.h"
#include "support/temp_dir.h"
#include "util/uuid.h"

namespace {

namespace fs = std::filesystem;

// Returns the calling thread's supplementary group IDs, sorted so that readings taken before and
// after a scope compare equal whatever order they are listed in. The first getgroups call with
// size 0 only reports the count; the second fills the vector, and the resize keeps just what it
// wrote.
std::vector<gid_t> thread_groups() {
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  std::sort(groups.begin(), groups.end());
  return groups;
}

// Whether the calling thread may open `path` for reading.
bool can_read(const std::string& path) {
  // Any open failure counts as unreadable, and the descriptor is closed at once because only the
  // permission check matters.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(PlatformUserDb, AccountNamesThatCouldBecomeAPathOrAnOptionAreInvalid) {
  // The NUL case needs the length-3 constructor, since built from a plain C string it would stop
  // at the NUL and test just "a". "..ann" is valid because only the exact names "." and ".." are
  // refused as dot names, while any '/' and a leading '-' as in "-rf" are refused.
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"ann", true},   {"ann.lee", true},  {"a-b_c$", true},       {"..ann", true},
      {"", false},     {".", false},       {"..", false},          {"a/b", false},
      {"/", false},    {"-rf", false},     {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::is_valid_account_name(c.name), c.valid) << c.name;
}

TEST(PlatformUserDb, LooksUsersUp) {
  auto root = platform::lookup_user("root");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->name, "root");
  EXPECT_FALSE(root->home.empty());
  EXPECT_EQ(platform::lookup_user_by_uid(0)->name, "root");
  EXPECT_FALSE(platform::lookup_user("nosuchuser0d2f"));
  // ".." is not found as a user; it is the same name the validity rule refuses.
  EXPECT_FALSE(platform::lookup_user(".."));
}

TEST(PlatformFsIdentity, UnknownUsersAndTheSuperuserGiveAnInactiveScope) {
  const uid_t fsuid = platform::current_fsuid();
  const auto groups = thread_groups();
  // "root" is in the list, so a scope for the superuser does not switch either. After each
  // construction the fsuid and group list must equal the readings taken before the loop.
  for (const char* name : {"nosuchuser0d2f", "root", "", "../x"}) {
    platform::FsIdentity identity{std::string(name)};
    EXPECT_FALSE(identity.active()) << name;
    EXPECT_EQ(platform::current_fsuid(), fsuid);
    EXPECT_EQ(thread_groups(), groups);
  }
}

// A local account in a group of its own besides its primary one, removed afterwards.
class PlatformFsIdentityRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body, but TearDown still runs, which is why TearDown
    // checks the names for emptiness before deleting anything.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // A random tag keeps the names unique between runs, so an account left by an aborted run
    // cannot clash with this one.
    const std::string tag = util::uuid4_hex().substr(0, 12);
    group_ = "dzg" + tag;
    name_ = "dzt" + tag;
    ASSERT_EQ(platform::run({"groupadd", group_}).exit_code, 0);
    // -M creates no home directory, and -G puts the account into the extra group as a
    // supplementary group besides its primary one.
    ASSERT_EQ(platform::run({"useradd", "-M", "-d", "/nonexistent", "-G", group_, name_}).exit_code, 0);
    user_ = *platform::lookup_user(name_);
    // The temporary directory grants others execute only, so the unprivileged user can reach
    // entries inside by name but cannot list it.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec);
  }
  void TearDown() override {
    if (!name_.empty()) platform::run({"userdel", "-f", name_});
    if (!group_.empty()) platform::run({"groupdel", group_});
  }

  testsupport::TempDir dir_;
  std::string name_, group_;
  platform::UserInfo user_;
};

TEST_F(PlatformFsIdentityRoot, TheThreadActsAsTheUserAndOnlyThatThread) {
  // The user's own private folder, with a link to a root-only file planted in it.
  const std::string home = dir_ / "home";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), user_.uid, user_.gid), 0);
  ::chmod(home.c_str(), 0700);
  const std::string secret = dir_.write("secret.txt", "root only");
  ::chmod(secret.c_str(), 0600);
  ASSERT_EQ(::symlink(secret.c_str(), (home + "/link").c_str()), 0);
  // Readable through the supplementary group only.
  const std::string shared = dir_.write("shared.txt", "group");
  // Picks the first of the account's groups that is not its primary one; 0 marks that none was
  // found and fails the next assertion.
  auto group_id = [&] {
    for (gid_t g : platform::user_groups(user_))
      if (g != user_.gid) return g;
    return gid_t{0};
  }();
  ASSERT_NE(group_id, 0u);
  // Owned by root and the supplementary group with mode 0640, the file is readable by the user
  // only through that group, so a scope that set just the primary gid would fail the can_read
  // check below.
  ASSERT_EQ(::chown(shared.c_str(), 0, group_id), 0);
  ::chmod(shared.c_str(), 0640);

  const auto groups_before = thread_groups();
  // The promise holds the other thread back until the scope is active, so what it reports shows
  // whether the switch reached beyond the calling thread.
  std::promise<void> ask;
  std::future<void> asked = ask.get_future();
  std::packaged_task<std::tuple<uid_t, std::vector<gid_t>, bool>()> look([&] {
    asked.wait();
    return std::make_tuple(platform::current_fsuid(), thread_groups(), can_read(secret));
  });
  auto answer = look.get_future();
  std::thread other_thread(std::move(look));
  struct Joiner {  // releases and joins the thread on every way out of the test
    std::promise<void>& ask;
    std::thread& thread;
    ~Joiner() {
      // set_value throws future_error when the body has already released the thread, and that is
      // ignored. The join then always happens, so an ASSERT that returns early never leaves a
      // joinable std::thread, whose destructor would terminate the program.
      try {
        ask.set_value();
      } catch (const std::future_error&) {
      }
      thread.join();
    }
  } joiner{ask, other_thread};
  {
    platform::FsIdentity identity(name_);
    ASSERT_TRUE(identity.active());
    EXPECT_EQ(platform::current_fsuid(), user_.uid);
    EXPECT_EQ(platform::current_fsgid(), user_.gid);

    // O_EXCL fails if the file already exists, so the file examined after the scope is known to be
    // made under the user's identity.
    int fd = ::open((home + "/made").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The link sits in the user's own folder but points at a root-only file, so following it with
    // the user's rights must fail.
    EXPECT_FALSE(can_read(home + "/link"));
    EXPECT_FALSE(can_read(secret));
    EXPECT_TRUE(can_read(shared));

    // A thread that was running before keeps the service's identity meanwhile.
    ask.set_value();
    auto other = answer.get();
    EXPECT_EQ(std::get<0>(other), 0u);
    EXPECT_EQ(std::get<1>(other), groups_before);
    EXPECT_TRUE(std::get<2>(other));
  }
  // The created file's owner and group are the scope's fsuid and fsgid, which proves the creation
  // used them and not root's.
  struct stat st {};
  ASSERT_EQ(::stat((home + "/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_.uid);
  EXPECT_EQ(st.st_gid, user_.gid);

  // Back to root on every count.
  EXPECT_EQ(platform::current_fsuid(), 0u);
  EXPECT_EQ(platform::current_fsgid(), 0u);
  EXPECT_EQ(thread_groups(), groups_before);
  // The link that was refused inside the scope opens again, so the rights really reverted.
  EXPECT_TRUE(can_read(home + "/link"));
}

// Nested scopes for the same user: destroying the inner one must leave the outer identity in
// place, and only the outer scope's destruction returns the thread to root.
TEST_F(PlatformFsIdentityRoot, ScopesNestAndUnwindInOrder) {
  {
    platform::FsIdentity outer(user_);
    ASSERT_TRUE(outer.active());
    {
      platform::FsIdentity inner(user_);
      EXPECT_TRUE(inner.active());
      EXPECT_EQ(platform::current_fsuid(), user_.uid);
    }
    EXPECT_EQ(platform::current_fsuid(), user_.uid);
  }
  EXPECT_EQ(platform::current_fsuid(), 0u);
}

}  // namespace
