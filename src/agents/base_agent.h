#pragma once
// The platform-neutral agent: owns the configuration store and everything that does not touch
// the operating system. A platform agent (LinuxAgent, WindowsAgent) derives from it.
//
// One agent exists per process and serves every thread at once; it keeps no mutable state of
// its own beyond the configuration store, which guards itself.

#include <chrono>
#include <string>

#include "agents/config_store.h"
#include "logging/logger.h"

namespace agents {

class BaseAgent {
 public:
  // Keeps the path, version and logger and loads the configuration. Throws when the load fails.
  BaseAgent(std::string config_file, std::string version, logging::Logger& logger);
  virtual ~BaseAgent() = default;
  BaseAgent(const BaseAgent&) = delete;
  BaseAgent& operator=(const BaseAgent&) = delete;

  ConfigStore& config() { return config_; }
  const ConfigStore& config() const { return config_; }
  logging::Logger& logger() const { return logger_; }
  const std::string& version() const { return version_; }
  const std::string& config_file() const { return config_.config_file(); }
  // Time-out of file mapping downloads.
  std::chrono::seconds request_timeout() const { return request_timeout_; }

 private:
  std::string version_;
  logging::Logger& logger_;
  std::chrono::seconds request_timeout_{5};
  ConfigStore config_;
};

}  // namespace agents
