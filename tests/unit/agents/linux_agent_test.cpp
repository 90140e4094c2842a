/*
 * Constructs a LinuxAgent against a temporary config and certificate folder, then checks what
 * construction leaves behind: the certificate folder ends at mode 0700 whether it was created or
 * already looser, and the script folder named in the config exists. The saved config gains the
 * three key paths under the certificate folder, while keys already present, even empty or null,
 * keep their values.
 */
#include "agents/linux/linux_agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace {

TEST(LinuxAgentConstruction, CreatesFoldersAddsMissingDefaultsAndSaves) {
  testsupport::TempDir dir;
  logging::Logger logger("test");
  agents::LinuxPaths paths{dir / "opt", dir / "etc/certs"};
  std::string config = dir.write("conf/config.yaml",
                                 "script_path: " + dir / "scripts" + "\nupload_dir: ''\n"
                                 "download_dir: null\nport: 4902\n");

  agents::LinuxAgent agent(config, "1.8", logger, paths);

  struct stat st {};
  ASSERT_EQ(::stat((dir / "etc/certs").c_str(), &st), 0);
  // Masking with 0777 drops the file type and special bits, so only the permission bits are
  // compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "scripts"));

  auto saved = agents::ConfigStore(config, logger).snapshot();
  EXPECT_EQ(saved["server_public_key"], dir / "etc/certs/cert.pem");
  EXPECT_EQ(saved["server_private_key"], dir / "etc/certs/key.pem");
  EXPECT_EQ(saved["jwt_public_key"], dir / "etc/certs/jwt.pem");
  EXPECT_EQ(saved["upload_dir"], "");          // present but empty: kept
  EXPECT_TRUE(saved["download_dir"].is_null());  // present but null: kept
  EXPECT_EQ(saved["port"], 4902);
  EXPECT_FALSE(std::filesystem::exists(dir / "opt/Upload"));  // fallback folders not created
}

TEST(LinuxAgentConstruction, TightensAnExistingCertificateFolder) {
  testsupport::TempDir dir;
  logging::Logger logger("test");
  std::filesystem::create_directories(dir / "certs");
  ::chmod((dir / "certs").c_str(), 0755);
  agents::LinuxAgent agent(dir.write("config.yaml", "a: 1\n"), "1.8", logger,
                           {dir / "opt", dir / "certs"});
  struct stat st {};
  ASSERT_EQ(::stat((dir / "certs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
