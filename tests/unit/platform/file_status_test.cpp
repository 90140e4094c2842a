/*
 * Tests path resolution, joining and containment, plus the directory, entry and free-space checks.
 * It uses a temp directory holding relative, absolute, climbing and looping symlinks.
 */
#include "platform/file_status.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(PlatformFileStatus, RealPathFollowsLinksAsFarAsThePathExists) {
  testsupport::TempDir dir;
  // The temp directory is resolved first, so the expected paths match even if its own path runs
  // through links.
  const std::string base = platform::real_path(dir.path().string());
  fs::create_directories(dir.path() / "a/b");
  fs::create_symlink("a/b", dir.path() / "to_b");
  fs::create_symlink(dir.path() / "a", dir.path() / "abs_a");
  // up points two levels above a/b, so it resolves back to base.
  fs::create_symlink("../..", dir.path() / "a/b/up");
  // The two links point at each other, and real_path returns the looping path unchanged.
  fs::create_symlink("loop2", dir.path() / "loop1");
  fs::create_symlink("loop1", dir.path() / "loop2");
  struct Case {
    std::string path, real;
  } cases[] = {
      {base + "/to_b", base + "/a/b"},
      {base + "/to_b/../x", base + "/a/x"},  // ".." after a link climbs from where it led
      {base + "/abs_a/./b//", base + "/a/b"},
      {base + "/a/b/up", base},
      {base + "/missing/../a/../to_b/new", base + "/a/b/new"},
      {base + "/missing/deeper", base + "/missing/deeper"},
      {base + "/loop1", base + "/loop1"},
      {"/", "/"},
      {"/..", "/"},
  };
  // Components at and after the first missing entry are kept as written, and .. at the root stays
  // at /.
  for (const Case& c : cases) EXPECT_EQ(platform::real_path(c.path), c.real) << c.path;
}

TEST(PlatformFileStatus, JoiningAndContainment) {
  // Dot segments are applied after joining. An absolute second part replaces the base, and ..
  // never climbs above /.
  EXPECT_EQ(platform::join_absolute("/srv/d", "./"), "/srv/d");
  EXPECT_EQ(platform::join_absolute("/srv/d/", "a/../../b"), "/srv/b");
  EXPECT_EQ(platform::join_absolute("/srv/d", "/etc/passwd"), "/etc/passwd");
  EXPECT_EQ(platform::join_absolute("/srv/d", "../../../.."), "/");

  EXPECT_TRUE(platform::path_within("/srv/d", "/srv/d"));
  EXPECT_TRUE(platform::path_within("/srv/d/x", "/srv/d"));
  // Containment compares whole components, so /srv/dx is not inside /srv/d.
  EXPECT_FALSE(platform::path_within("/srv/dx", "/srv/d"));
  EXPECT_FALSE(platform::path_within("/srv", "/srv/d"));
  EXPECT_TRUE(platform::path_within("/etc", "/"));
}

TEST(PlatformFileStatus, DirectoryTests) {
  testsupport::TempDir dir;
  const std::string file = dir.write("f.txt", "x");
  fs::create_symlink(dir.path(), dir.path() / "dir_link");
  fs::create_symlink(dir / "none", dir.path() / "dangling");
  EXPECT_TRUE(platform::is_usable_directory(dir.path().string()));
  EXPECT_TRUE(platform::is_usable_directory(dir / "dir_link"));
  EXPECT_FALSE(platform::is_usable_directory(file));
  EXPECT_FALSE(platform::is_usable_directory(dir / "none"));
  const platform::DirStatus missing = platform::dir_status(dir / "none");
  EXPECT_FALSE(missing.exists);
  // A missing directory is reported as absent, not as an error.
  EXPECT_FALSE(missing.error);
  // A dangling link counts as an existing entry even though its target is missing.
  EXPECT_TRUE(platform::entry_exists(dir / "dangling"));
  EXPECT_FALSE(platform::entry_exists(dir / "none"));
  EXPECT_GT(platform::free_space(dir.path().string()), 0u);
  EXPECT_THROW(platform::free_space(dir / "none"), std::system_error);
}

}  // namespace
