// Start-up modes of the built agent against a mock deployment over real TLS: registration,
// the argument error, the saved start-up arguments and service mode with its check-ins.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/mock_deployment.h"
#include "support/temp_dir.h"
#include "support/token_minter.h"

namespace {

using testsupport::AgentProcess;
using testsupport::MockDeployment;

// Registration and the service-mode check-ins both post to this path, so the request lists read
// from it hold both kinds.
const char* kRegister = "/api/admin/register_component";

// Each test gets its own mock deployment, temporary directory and listening port, and SetUp picks
// a free port before any config is written.
class AgentModes : public ::testing::Test {
 protected:
  void SetUp() override { port = testsupport::free_port(); }

  // The config points the three key paths into the temporary directory and turns TLS off for the
  // agent's own listener; the newline after jwt.pem lets `extra` begin on its own line.
  std::string write_config(const std::string& extra = "") {
    return dir.write("config.yaml", "port: " + std::to_string(port) + "\nssl: false\n" +
                                        "server_public_key: " + dir / "cert.pem" +
                                        "\nserver_private_key: " + dir / "key.pem" +
                                        "\njwt_public_key: " + dir / "jwt.pem\n" + extra);
  }
  // Starting with this config puts the agent in service mode: it is already registered and talks
  // to the mock on the mock's port with a saved token and server id.
  std::string registered_config() {
    return write_config("registered: true\napi_host: localhost\napi_port: " +
                        std::to_string(mock.port()) +
                        "\nagent_jwt_token: agent-token\nserver_id: srv-1\n");
  }
  // `--cfg` goes first so every start reads the temporary config, and SSL_CERT_FILE points OpenSSL
  // at the mock's CA file so the agent accepts the mock's TLS certificate.
  std::unique_ptr<AgentProcess> start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--cfg", dir / "config.yaml"});
    return std::make_unique<AgentProcess>(DEZU_AGENT_BINARY, args, dir.path().string(),
                                          std::vector<std::string>{"SSL_CERT_FILE=" + mock.ca_file()});
  }
  // A valid registration token is an RS256 token carrying the registration purpose claim, signed
  // with the shared test RSA key.
  static std::string registration_token() {
    return testsupport::mint_rs256({{"purpose", "registration"}},
                                   testsupport::TestKeys::rsa().private_pem);
  }

  MockDeployment mock;
  testsupport::TempDir dir;
  int port = 0;
};

TEST_F(AgentModes, RegistersAndEnds) {
  write_config();
  mock.answer(kRegister, 200, R"({"server_agent": {"server_id": "srv-7", "agent_jwt_token": "tok",
      "server_cert": "CERT", "server_key": "KEY", "public_jwt_cert": "JWT"}})");
  auto agent = start({"--register-token", registration_token(), "--register-host", "localhost",
                      "--register-port", std::to_string(mock.port()), "--api-url-prefix", "/"});
  ASSERT_EQ(agent->wait_exit(), 0) << agent->out();
  EXPECT_NE(agent->out().find(" - INFO - Server agent successfully registered, be sure to restart the service."),
            std::string::npos);
  std::string config = testsupport::read_file(dir / "config.yaml");
  EXPECT_NE(config.find("server_id: srv-7\n"), std::string::npos) << config;
  EXPECT_NE(config.find("api_port: " + std::to_string(mock.port()) + "\n"), std::string::npos);
  EXPECT_EQ(config.find("api_url_prefix"), std::string::npos);
  // Masking st_mode with 0777 drops the file-type bits, so 0600 means the saved key is readable
  // and writable by its owner only.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(mock.requests_to(kRegister).at(0).json()["target_component"]["network_check"], false);
}

// Every refused registration must exit with 1 and leave the config and key files as the first
// start left them.
TEST_F(AgentModes, RefusedRegistrationsEndWithExitCodeOne) {
  write_config();
  {  // not a token, no server id
    auto agent = start({"--register-token", "not-a-token", "--register-host", "localhost"});
    EXPECT_EQ(agent->wait_exit(), 1);
    EXPECT_NE(agent->out().find(" - ERROR - The registration token is invalid."), std::string::npos);
    EXPECT_TRUE(mock.requests_to(kRegister).empty());
  }
  // As every start left it (with the path defaults added).
  std::string before = testsupport::read_file(dir / "config.yaml");
  {  // with a server id the call is made anyway; the deployment refuses
    mock.answer(kRegister, 200, R"({"error_message": "unknown token"})");
    auto agent = start({"--register-token", "not-a-token", "--register-host", "localhost",
                        "--register-port", std::to_string(mock.port()), "--server-id", "s"});
    EXPECT_EQ(agent->wait_exit(), 1);
    EXPECT_NE(agent->out().find(" - ERROR - Registration failed: unknown token"), std::string::npos)
        << agent->out();
  }
  {  // a lone registration argument; the token refresh has run once before
    // A token with no `--register-host` is rejected only after the token refresh has already
    // logged its line.
    auto agent = start({"--register-token", registration_token()});
    EXPECT_EQ(agent->wait_exit(), 1);
    std::string out = agent->out();
    EXPECT_NE(out.find(" - INFO - Refreshing auth token which expires "), std::string::npos);
    EXPECT_NE(out.find(" - ERROR - To register the server, you must provide the --register-token "
                       "and --register-host at minimum or use --register-gui for an interactive "
                       "registration process."),
              std::string::npos)
        << out;
  }
  // The refused registrations changed nothing.
  EXPECT_EQ(testsupport::read_file(dir / "config.yaml"), before);
  // No key.pem shows that none of the three attempts wrote the server key.
  EXPECT_FALSE(std::filesystem::exists(dir / "key.pem"));
}

// With no arguments, the agent takes its registration arguments from install_args.yaml;
// register_port is quoted, so the file holds it as a string.
TEST_F(AgentModes, SavedArgumentsRegisterAndAreRemovedOnSuccessOnly) {
  write_config();
  auto saved = [&] {
    dir.write("install_args.yaml", "await_domain: true\nregister_host: localhost\nregister_port: '" +
                                       std::to_string(mock.port()) + "'\nregister_token: " +
                                       registration_token() + "\nserver_id: ''\n");
  };
  saved();
  // The first attempt gets a 500, which must end the run with 1 and keep the saved arguments for a
  // later try.
  mock.answer(kRegister, 500, "{}");
  auto failing = start({});
  EXPECT_EQ(failing->wait_exit(), 1);
  EXPECT_NE(failing->out().find("Registration failed: Dezu API server responded with status code 500"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "install_args.yaml"));

  // The next start gets this successful answer, and only then is install_args.yaml deleted.
  mock.answer(kRegister, 200, R"({"server_agent": {"server_id": "s", "agent_jwt_token": "t"}})");
  auto agent = start({});
  EXPECT_EQ(agent->wait_exit(), 0) << agent->out();
  EXPECT_FALSE(std::filesystem::exists(dir / "install_args.yaml"));
  EXPECT_NE(agent->out().find(" - INFO - Flag --await-domain is set to True and domain has been joined"),
            std::string::npos)
      << agent->out();
}

// On Linux, the flag neither delays serving nor saves arguments to install_args.yaml.
TEST_F(AgentModes, AwaitDomainNeverWaitsOnLinux) {
  write_config();
  auto agent = start({"--await-domain"});
  ASSERT_TRUE(agent->wait_for_port(port)) << agent->out();
  EXPECT_FALSE(std::filesystem::exists(dir / "install_args.yaml"));
  agent->send_signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(), 0);
}

TEST_F(AgentModes, ServiceModeChecksInAndSendsTheFirstHeartbeatAtOnce) {
  registered_config();
  mock.answer_service_start();

  auto agent = start({});
  ASSERT_TRUE(agent->wait_for_port(port)) << agent->out();
  // Two check-ins are awaited: the start-up one with status "starting", then the first heartbeat
  // with "running", sent without waiting out a heartbeat interval.
  ASSERT_TRUE(mock.wait_for(kRegister, 2));
  auto check_ins = mock.requests_to(kRegister);
  EXPECT_EQ(check_ins[0].json()["target_component"]["service_status"], "starting");
  EXPECT_EQ(check_ins[1].json()["target_component"]["service_status"], "running");
  EXPECT_EQ(check_ins[1].json()["target_component"]["system_stats"].size(), 7u);
  // The refresh ran first; the check-ins then use what it stored, the start-up one what it got.
  EXPECT_EQ(mock.requests_to("/api/admin/refresh_token").size(), 1u);
  EXPECT_EQ(check_ins[0].query_params()["token"], "refreshed");
  EXPECT_EQ(check_ins[1].query_params()["token"], "fresh");
  // The listener keeps answering its own ping while the check-ins run.
  EXPECT_EQ(testsupport::http_get("http://127.0.0.1:" + std::to_string(port) + "/__ping").body, "ok");

  // SIGTERM ends service mode cleanly with exit code 0, and only after that is the full output
  // read for the heartbeat log line.
  agent->send_signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(), 0);
  std::string out = agent->out();
  EXPECT_NE(out.find(" - INFO - Heartbeat result: Service registered as running."), std::string::npos)
      << out;
}

TEST_F(AgentModes, DeploymentErrorAtStartEndsTheService) {
  registered_config();
  // An error_message in the start-up check-in answer ends service mode with exit code 1, even
  // though the HTTP status is 200.
  mock.answer(kRegister, 200, R"({"error_message": "server retired"})");
  auto agent = start({});
  EXPECT_EQ(agent->wait_exit(), 1);
  EXPECT_NE(agent->out().find("Error message from register_component: server retired"),
            std::string::npos)
      << agent->out();
}

}  // namespace
