#include "agents/base_agent.h"

namespace agents {

BaseAgent::BaseAgent(std::string config_file, std::string version, logging::Logger& logger)
    : version_(std::move(version)), logger_(logger), config_(std::move(config_file), logger) {}

}  // namespace agents
