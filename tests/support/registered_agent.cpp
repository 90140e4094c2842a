/*
 * Builds the configuration text and the start command for an agent registered with a mock
 * deployment.
 */
#include "support/registered_agent.h"

#include "support/token_minter.h"

namespace testsupport {

// Only jwt.pem is written here; cert.pem and key.pem are only named as paths inside dir.
std::string registered_agent_config(const TempDir& dir, int port, const MockDeployment& deployment,
                                    const std::string& extra) {
  dir.write("jwt.pem", TestKeys::rsa().public_pem);
  return "port: " + std::to_string(port) + "\nssl: false\nserver_public_key: " + dir / "cert.pem" +
         "\nserver_private_key: " + dir / "key.pem" + "\njwt_public_key: " + dir / "jwt.pem" +
         "\nregistered: true\napi_host: localhost\napi_port: " + std::to_string(deployment.port()) +
         "\nagent_jwt_token: agent-token\nserver_id: srv-1\n" + extra;
}

std::unique_ptr<AgentProcess> start_agent(const TempDir& dir, const MockDeployment& deployment) {
  // SSL_CERT_FILE points the agent at the test CA, so its HTTPS calls to the deployment verify.
  return std::make_unique<AgentProcess>(
      DEZU_AGENT_BINARY, std::vector<std::string>{"--cfg", dir / "config.yaml"},
      dir.path().string(), std::vector<std::string>{"SSL_CERT_FILE=" + deployment.ca_file()});
}

}  // namespace testsupport
