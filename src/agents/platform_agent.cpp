#include "agents/platform_agent.h"

#include "agents/linux/linux_agent.h"

namespace agents {

std::unique_ptr<BaseAgent> make_platform_agent(const std::string& config_file,
                                               const std::string& version,
                                               logging::Logger& logger) {
  return std::make_unique<LinuxAgent>(config_file, version, logger);
}

}  // namespace agents
