#pragma once
// The platform agent for hosts whose users work in X desktops reached over XRDP, each with a
// local account and a home folder under /home.

#include <string>

#include "agents/base_agent.h"

namespace agents {

// Fixed locations of the Linux agent; tests may point them elsewhere.
struct LinuxPaths {
  std::string root_path = "/opt/rive-zezovuz-adavezu";
  std::string cert_dir = "/etc/rive-zezovuz-adavezu/certs";
};

class LinuxAgent : public BaseAgent {
 public:
  // Loads the configuration, creates the certificate folder (owner-only), the script folder and
  // the configuration's folder, adds the missing path defaults and saves. Throws on any failure.
  LinuxAgent(std::string config_file, std::string version, logging::Logger& logger,
             LinuxPaths paths = {});

  const std::string& root_path() const { return paths_.root_path; }
  const std::string& cert_dir() const { return paths_.cert_dir; }

 private:
  LinuxPaths paths_;
};

}  // namespace agents
