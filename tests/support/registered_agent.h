#pragma once
// The built agent as a host already registered with a mock deployment: plain HTTP on its own
// port, the deployment's token key and every file it names inside one test folder.

#include <memory>
#include <string>

#include "support/agent_process.h"
#include "support/mock_deployment.h"
#include "support/temp_dir.h"

namespace testsupport {

// Writes the test token key to dir/jwt.pem and returns the configuration text of an agent
// serving on `port` and registered with `deployment`, followed by `extra` lines.
std::string registered_agent_config(const TempDir& dir, int port, const MockDeployment& deployment,
                                    const std::string& extra = "");

// Starts the built agent on dir/config.yaml, trusting the mock deployment's certificate.
std::unique_ptr<AgentProcess> start_agent(const TempDir& dir, const MockDeployment& deployment);

}  // namespace testsupport
