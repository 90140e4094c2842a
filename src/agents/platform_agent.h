#pragma once
// Builds the platform agent that matches the operating system.

#include <memory>
#include <string>

#include "agents/base_agent.h"

namespace agents {

// WindowsAgent on Windows, LinuxAgent everywhere else. Throws when construction fails.
std::unique_ptr<BaseAgent> make_platform_agent(const std::string& config_file,
                                               const std::string& version,
                                               logging::Logger& logger);

}  // namespace agents
