// The demo deployment (tools/demo_deployment) with the real agent: what scripts/demo does,
// checked end to end, and the tokens the demo refuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/token_minter.h"

namespace {

using nlohmann::json;
using testsupport::AgentProcess;
using testsupport::HttpCall;
using testsupport::http_call;

// Runs the demo deployment binary and the agent as child processes in one TempDir. The deployment
// keeps its state in deployment/, and the agent's configuration and files live in agent/. Tests
// start the deployment first, mint tokens with the same binary's printing commands, and then start
// the agent against it.
class DemoDeployment : public ::testing::Test {
 protected:
  void SetUp() override {
    deployment_port = testsupport::free_port();
    // Drawn again until it differs, so the agent and the deployment never try to listen on the
    // same port.
    do agent_port = testsupport::free_port();
    while (agent_port == deployment_port);
    // agent/ is where write_agent_config puts config.yaml, and where that configuration names the
    // certificate, key and JWT key files.
    std::filesystem::create_directories(dir / "agent");
  }

  // Starts the serving deployment. --state-dir and --port come first, and `extra` (such as
  // --mappings) is appended after them; the working directory is the TempDir.
  std::unique_ptr<AgentProcess> start_deployment(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--state-dir", state_dir(), "--port",
                                  std::to_string(deployment_port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<AgentProcess>(DEZU_DEMO_DEPLOYMENT_BINARY, args, dir.path().string());
  }

  // What one of the demo's printing commands prints, without the line end.
  std::string mint(std::vector<std::string> args) {
    // The printing commands get the same --state-dir as the serving deployment, so they work from
    // its state; the first test checks that the agent accepts a user token minted this way. A
    // non-zero exit is recorded as a failure, but the output is still returned.
    args.insert(args.begin(), {"--state-dir", state_dir()});
    AgentProcess command(DEZU_DEMO_DEPLOYMENT_BINARY, args, dir.path().string());
    EXPECT_EQ(command.wait_exit(), 0) << command.err();
    std::string out = command.out();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // --cfg is put in front of the caller's arguments. SSL_CERT_FILE points at the deployment's
  // ca.pem so the agent trusts the deployment's TLS certificate when it calls it.
  std::unique_ptr<AgentProcess> start_agent(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--cfg", dir / "agent/config.yaml"});
    return std::make_unique<AgentProcess>(DEZU_AGENT_BINARY, args, dir.path().string(),
                                          std::vector<std::string>{"SSL_CERT_FILE=" + ca_file()});
  }

  void write_agent_config() {
    // With ssl: true the agent serves TLS. The first test later reaches the agent's health check
    // using agent/cert.pem as the trusted certificate.
    dir.write("agent/config.yaml", "port: " + std::to_string(agent_port) +
                                       "\nssl: true\nserver_public_key: " + dir / "agent/cert.pem" +
                                       "\nserver_private_key: " + dir / "agent/key.pem" +
                                       "\njwt_public_key: " + dir / "agent/jwt.pem" +
                                       "\nscript_path: " + dir / "agent/scripts" + "\n");
  }

  // Builds a request to the deployment over TLS on localhost that trusts its ca.pem; callers add
  // headers and a body.
  HttpCall to_deployment(std::string method, const std::string& path_and_query) const {
    return {std::move(method), "https://localhost:" + std::to_string(deployment_port) + path_and_query,
            {}, std::nullopt, ca_file(), 10000};
  }

  // Waits (within a generous bound) until `process` has printed `text`.
  static bool printed(const AgentProcess& process, const std::string& text) {
    // Polls the accumulated output every 50 ms for up to 30 seconds, because the deployment prints
    // its lines while it serves requests. A line printed earlier also counts, so the text searched
    // for must be specific to the step being checked.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (process.out().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  std::string state_dir() const { return dir / "deployment"; }
  std::string ca_file() const { return dir / "deployment/ca.pem"; }

  testsupport::TempDir dir;
  int deployment_port = 0;
  int agent_port = 0;
};

// Follows the path scripts/demo takes. The deployment starts with one file mapping, and the agent
// registers with a minted registration token and exits. The agent then runs normally: it checks
// in, refreshes its token, fetches its mappings and their content, and sends logs.
TEST_F(DemoDeployment, RegistersTheAgentWhichChecksInFetchesItsMappingsAndServesMintedUsers) {
  const std::string motd = dir / "agent/motd.txt";
  // One file mapping named motd whose content is 20 bytes ("hello from the demo" plus the
  // newline), the size the deployment is expected to print for it below.
  const std::string mappings = dir.write(
      "mappings.json",
      json{{"file_mappings", {{"motd", {{"destination", motd}, {"content", "hello from the demo\n"}}}}}}
          .dump());
  auto deployment = start_deployment({"--mappings", mappings});
  ASSERT_TRUE(deployment->wait_for_port(deployment_port)) << deployment->err();

  write_agent_config();
  // In registration mode the agent exits 0 once the deployment has answered the register call.
  auto registration =
      start_agent({"--register-token", mint({"--mint-registration-token"}), "--register-host",
                   "localhost", "--register-port", std::to_string(deployment_port)});
  ASSERT_EQ(registration->wait_exit(), 0) << registration->out();
  ASSERT_TRUE(printed(*deployment, "POST /api/admin/register_component 200 registered "))
      << deployment->out();

  // Started without the registration flags. Waiting for the "running" check-in and the first log
  // batch also covers the start-up calls checked in the loop below.
  auto agent = start_agent();
  ASSERT_TRUE(agent->wait_for_port(agent_port)) << agent->out();
  ASSERT_TRUE(printed(*deployment, "POST /api/admin/register_component 200 check-in running from srv-"))
      << deployment->out() << agent->out();
  ASSERT_TRUE(printed(*deployment, "POST /api/dodi_vavuzer_ade 200 log batch from srv-"))
      << deployment->out() << agent->out();
  // Snapshot taken once both waits have passed; the lines below must already have been printed by
  // then.
  const std::string seen = deployment->out();
  for (const char* line : {
           "POST /api/admin/refresh_token 200 new agent token for srv-",
           "POST /api/admin/register_component 200 check-in starting from srv-",
           "GET /api/admin/get_server_file_mappings 200 1 file mapping(s), 0 storage mapping(s)",
           "GET /api/admin/get_file_mapping_contents 200 content of file mapping motd: 20 bytes",
           ": 6 record(s) (",
       }) {
    EXPECT_NE(seen.find(line), std::string::npos) << line << "\n" << seen;
  }
  // Some routes take the token in the query string (?token=), yet no printed request line may show
  // it.
  EXPECT_EQ(seen.find("?token="), std::string::npos) << "tokens stay out of the lines";
  // The file mapping was written to its destination with exactly the mapped content.
  EXPECT_EQ(testsupport::read_file(motd), "hello from the demo\n");

  // The agent presents the certificate it got at registration and trusts the demo's tokens,
  // and only those.
  HttpCall health{"GET", "https://localhost:" + std::to_string(agent_port) + "/__healthcheck",
                  {"Authorization: Bearer " + mint({"--mint-user-token", "demo", "--ttl", "600"})},
                  std::nullopt, dir / "agent/cert.pem", 10000};
  const auto answer = http_call(health);
  EXPECT_EQ(answer.status, 200) << answer.error << answer.body;
  // The same claims signed with the test RSA key, which the demo does not sign with, must be
  // refused with 401.
  health.headers = {"Authorization: Bearer " +
                    testsupport::mint_rs256({{"system_username", "demo"}},
                                            testsupport::TestKeys::rsa().private_pem)};
  EXPECT_EQ(http_call(health).status, 401);

  // Both processes stop on SIGTERM with exit 0, and the deployment's last printed line ends in "
  // stopped".
  agent->send_signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(), 0);
  deployment->send_signal(SIGTERM);
  EXPECT_EQ(deployment->wait_exit(), 0);
  EXPECT_TRUE(deployment->out().ends_with(" stopped\n")) << deployment->out();
}

// Calls the deployment's routes directly with tokens of each kind and checks both the HTTP status
// and the line the deployment prints.
TEST_F(DemoDeployment, AcceptsOnlyTokensItMintedForTheExchange) {
  auto deployment = start_deployment();
  ASSERT_TRUE(deployment->wait_for_port(deployment_port)) << deployment->err();

  const std::string registration_token = mint({"--mint-registration-token"});
  const std::string user_token = mint({"--mint-user-token", "ann"});
  // Carries server_agent claims but is signed by the test RSA key rather than the deployment's
  // signing key.
  const std::string foreign_token = testsupport::mint_rs256(
      {{"type", "server_agent"}, {"server_id", "srv-x"}}, testsupport::TestKeys::rsa().private_pem);
  auto register_with = [&](const std::string& token) {
    HttpCall call = to_deployment("POST", "/api/admin/register_component");
    call.body = json{{"type", "server_agent"},
                     {"registration_token", token},
                     {"target_component", {{"type", "server_agent"}, {"hostname", "host-a"}}}}
                    .dump();
    return http_call(call);
  };

  const auto registered = register_with(registration_token);
  ASSERT_EQ(registered.status, 200) << registered.error;
  // The registration answer carries the new agent token and the deployment's public signing key,
  // which must equal signing-public.pem in its state folder.
  const json agent = json::parse(registered.body).at("server_agent");
  const std::string agent_token = agent.at("agent_jwt_token");
  EXPECT_EQ(agent.at("public_jwt_cert"), testsupport::read_file(dir / "deployment/signing-public.pem"));
  // Each wrong token is refused with its own reason: the wrong token type, a bad signature, or
  // text that is not a JWT at all.
  for (const std::string& token : {user_token, foreign_token, std::string("garbage")}) {
    EXPECT_EQ(json::parse(register_with(token).body).value("error_message", ""),
              token == user_token ? "invalid registration token: not a registration token"
                                  : token == foreign_token
                                        ? "invalid registration token: Signature verification failed"
                                        : "invalid registration token: Not enough segments");
  }

  // Each case gives the method and route, the token to send, an optional JSON body, the expected
  // status and the text the deployment must print. The check-in refusals still answer 200; only
  // the printed line shows the refusal.
  const struct {
    const char* method;
    const char* path;
    const std::string* token;
    const char* body;
    int status;
    const char* printed;
  } cases[] = {
      {"POST", "/api/admin/refresh_token", &agent_token, "{}", 200, "new agent token for srv-"},
      {"POST", "/api/admin/refresh_token", &registration_token, "{}", 401,
       "refresh refused: invalid agent token (not a server_agent token)"},
      {"POST", "/api/admin/refresh_token", &foreign_token, "{}", 401,
       "refresh refused: invalid agent token (Signature verification failed)"},
      {"POST", "/api/admin/register_component?token=", &user_token,
       R"({"target_component": {"service_status": "running"}})", 200,
       "check-in refused: invalid agent token (not a server_agent token)"},
      {"POST", "/api/admin/register_component?token=", &agent_token,
       R"({"target_component": {"id": "srv-other", "service_status": "running"}})", 200,
       "check-in refused: id srv-other with a token of srv-"},
      {"GET", "/api/admin/get_server_file_mappings?token=", &agent_token, nullptr, 200,
       "0 file mapping(s), 0 storage mapping(s) for srv-"},
      {"GET", "/api/admin/get_server_file_mappings?token=", &user_token, nullptr, 401,
       "mappings refused: not a server_agent token"},
      {"GET", "/api/admin/get_file_mapping_contents?token=", &agent_token, nullptr, 401,
       "content refused: not a file_mapping token"},
      {"POST", "/api/rav_ozev_ureruzo_dovuze?token=", &user_token,
       R"({"dude_zo": "s-1", "status": "running", "status_progress": 50})", 200,
       "session s-1 running 50%"},
      {"POST", "/api/rav_ozev_ureruzo_dovuze?token=", &user_token,
       R"({"dude_zo": "s-1", "status_progress": 0, "destroyed": true})", 200, "session s-1 destroyed"},
      {"POST", "/api/rav_ozev_ureruzo_dovuze?token=", &foreign_token, R"({"dude_zo": "s-1"})", 401,
       "session report refused: Signature verification failed"},
      {"POST", "/api/dodi_vavuzer_ade?token=", &agent_token,
       R"([{"levelname": "INFO", "msg": "first one"}, {"levelname": "ERROR", "msg": "x"},
           {"levelname": "INFO", "msg": "y"}])",
       200, R"(: 3 record(s) (ERROR 1, INFO 2), first: "first one")"},
      {"POST", "/api/dodi_vavuzer_ade?token=", &agent_token, R"({"not": "a list"})", 400,
       "bad request: a log batch is a JSON array"},
      {"POST", "/api/dodi_vavuzer_ade?token=", &registration_token, "[]", 401,
       "log batch refused: not a server_agent token"},
  };
  for (const auto& c : cases) {
    const std::string path = c.path;
    // A path ending in "=" takes the token in its query string; any other path gets it as a Bearer
    // header instead.
    HttpCall call = to_deployment(c.method, path.ends_with("=") ? path + *c.token : path);
    if (!path.ends_with("=")) call.headers = {"Authorization: Bearer " + *c.token};
    // A null body sends no body and no Content-Type.
    if (c.body != nullptr) {
      call.body = c.body;
      call.headers.push_back("Content-Type: application/json");
    }
    const auto answer = http_call(call);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.printed << " " << answer.body;
    EXPECT_TRUE(printed(*deployment, c.printed)) << deployment->out();
  }

  // The real agent is turned away the same way.
  write_agent_config();
  // The agent run in registration mode with the foreign token exits 1 and prints the deployment's
  // error message after "Registration failed: ".
  auto refused = start_agent({"--register-token", foreign_token, "--register-host", "localhost",
                              "--register-port", std::to_string(deployment_port)});
  EXPECT_EQ(refused->wait_exit(), 1);
  EXPECT_NE(refused->out().find("Registration failed: invalid registration token: Signature "
                                "verification failed"),
            std::string::npos)
      << refused->out();
}

}  // namespace
