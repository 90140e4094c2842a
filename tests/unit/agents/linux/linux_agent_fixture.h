#pragma once
// Shared set-up of the LinuxAgent tests: an agent on a temporary configuration whose script
// folder, certificate folder and homes folder live in a temporary folder, with its log lines
// captured; and a real local account for the tests that need root.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/linux/linux_agent.h"
#include "logging/logger.h"
#include "platform/process.h"
#include "platform/user_db.h"
#include "support/scoped_env.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"
#include "support/test_user.h"
#include "util/uuid.h"

namespace linux_test {

using testsupport::ScopedEnv;

using testsupport::TestUser;

inline bool is_root() { return ::geteuid() == 0; }

class LinuxAgentTest : public ::testing::Test {
 protected:
  LinuxAgentTest() {
    logger_.set_level(logging::Level::Debug);
    logger_.add_sink(sink_);
    std::filesystem::create_directories(dir_ / "home");
  }

  // Builds the agent; `extra_config` is added to the configuration file's text.
  agents::LinuxAgent& agent(const std::string& extra_config = "",
                            std::optional<std::string> home_root = std::nullopt) {
    if (!agent_) {
      std::string config = dir_.write(
          "config.yaml", "script_path: " + scripts() + "\n" + extra_config);
      agent_ = std::make_unique<agents::LinuxAgent>(
          config, "1.8", logger_,
          agents::LinuxPaths{dir_ / "opt", dir_ / "certs", home_root ? *home_root : dir_ / "home"});
      sink_->clear();  // the lines of construction are not under test here
    }
    return *agent_;
  }

  std::string scripts() const { return dir_ / "scripts"; }
  std::string homes() const { return dir_ / "home"; }

  std::vector<std::string> lines() const { return sink_->lines(); }
  bool logged(const std::string& line) const { return sink_->contains(line); }
  // The lines that begin with `prefix`.
  std::vector<std::string> lines_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }

  testsupport::TempDir dir_;
  logging::Logger logger_{"test"};
  std::shared_ptr<testsupport::CaptureSink> sink_ = std::make_shared<testsupport::CaptureSink>();
  std::unique_ptr<agents::LinuxAgent> agent_;
};

}  // namespace linux_test
