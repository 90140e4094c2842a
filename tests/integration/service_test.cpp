// Starts the built agent and talks to it over the network, as the deployment and browsers do.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>

#include "crypto/self_signed.h"
#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/token_minter.h"

namespace {

using testsupport::AgentProcess;
using testsupport::http_call;
using testsupport::http_get;
using testsupport::TestKeys;

// Regex for the timestamp that starts each log line: date, time, then three-digit milliseconds
// after a comma. Tests join it with the exact rest of a line, so only the clock value may vary.
const char* kTime = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})";

// Fixture that gives each test its own temporary folder and a port that was free at setup. The
// agent runs with that folder as its working folder, so a config.yaml written there is also the
// one the agent falls back to.
class AgentService : public ::testing::Test {
 protected:
  // The port is chosen before any configuration is written, because write_config and url both read
  // it. The JWT public key file comes from the shared test RSA pair, so tokens minted with its
  // private half verify.
  void SetUp() override {
    port = testsupport::free_port();
    jwt_pem = dir.write("jwt.pem", TestKeys::rsa().public_pem);
  }

  // Writes config.yaml and returns its path. The server key entries name files that are never
  // created, yet the first test still gets TLS answers with this configuration. Extra text is
  // appended after a newline so callers can add keys such as "ssl: false" or log_file.
  std::string write_config(const std::string& extra = "") {
    return dir.write("config.yaml", "port: " + std::to_string(port) + "\njwt_public_key: " + jwt_pem +
                                        "\nserver_public_key: " + dir / "no-cert.pem" +
                                        "\nserver_private_key: " + dir / "no-key.pem\n" + extra);
  }

  // With no arguments the agent gets --cfg naming this folder's config.yaml. The temporary folder
  // is also the working folder, where AgentProcess writes the captured output files.
  std::unique_ptr<AgentProcess> start(std::vector<std::string> args = {}) {
    if (args.empty()) args = {"--cfg", dir / "config.yaml"};
    return std::make_unique<AgentProcess>(DEZU_AGENT_BINARY, args, dir.path().string());
  }

  // Builds a loopback URL on the fixture port. Tests that set "ssl: false" pass "http".
  std::string url(const std::string& path, const char* scheme = "https") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
  }

  // Mints an RS256 token signed with the test private key. Callers that pass their own claims
  // replace the default set entirely, so those tokens carry no system_username.
  static std::string token(nlohmann::json claims = {{"system_username", "ann@corp.example"}}) {
    return testsupport::mint_rs256(claims, TestKeys::rsa().private_pem);
  }

  testsupport::TempDir dir;
  int port = 0;
  std::string jwt_pem;
};

// An unrecognised "--foo bar" pair comes before --cfg, so this test also shows that unknown
// options do not stop the start.
TEST_F(AgentService, ServesPingAndHealthOverTlsAndStopsOnSigterm) {
  write_config();
  auto agent = start({"--foo", "bar", "--cfg", dir / "config.yaml"});
  // On a failed start the message prints standard error, where start problems surface.
  ASSERT_TRUE(agent->wait_for_port(port)) << agent->err();

  // /__ping needs no token and answers plain text.
  auto ping = http_get(url("/__ping"));
  EXPECT_EQ(ping.status, 200) << ping.error;
  EXPECT_EQ(ping.body, "ok");
  EXPECT_EQ(ping.headers["content-type"], "text/html; charset=utf-8");

  // /__healthcheck needs a valid token and answers a JSON object of usage figures.
  auto health = http_get(url("/__healthcheck"), {"Authorization: Bearer " + token()});
  ASSERT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(health.headers["content-type"], "application/json");
  auto record = nlohmann::json::parse(health.body);
  // Each figure must be a floating-point percentage in the closed range 0 to 100.
  for (const char* key : {"cpu_usage", "memory_usage", "disk_usage"}) {
    ASSERT_TRUE(record.contains(key)) << health.body;
    EXPECT_TRUE(record[key].is_number_float()) << key;
    EXPECT_GE(record[key].get<double>(), 0.0);
    EXPECT_LE(record[key].get<double>(), 100.0);
  }
  // The token without the word "Bearer " counts the same.
  EXPECT_EQ(http_get(url("/__healthcheck"), {"Authorization: " + token()}).status, 200);

  // SIGTERM must end the agent with code 0; only after the exit is the captured output complete
  // for the log checks.
  agent->send_signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(), 0);

  std::string out = agent->out();
  // The request line has client address, method, scheme, path, a "?" for the empty query, status
  // code and reason phrase.
  EXPECT_TRUE(std::regex_search(out, std::regex(std::string(kTime) +
                                                R"( - INFO - Starting Dezu Upload Server \(version: 1\.8\) On Port )" +
                                                std::to_string(port) + "\n")))
      << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex(std::string(kTime) + R"( - INFO - 127\.0\.0\.1 GET https /__ping\? 200 OK\n)")))
      << out;
}

TEST_F(AgentService, RefusesMissingAndInvalidTokens) {
  write_config();
  auto agent = start();
  ASSERT_TRUE(agent->wait_for_port(port)) << agent->err();

  // Claim times are relative to now: exp one second in the past has already expired, and nbf sixty
  // seconds ahead is not yet valid.
  std::time_t now = std::time(nullptr);
  // Each case pairs request headers with the exact 401 body. No header, or "Bearer " with nothing
  // after it, gives "Token is missing". A present token that fails verification gives "Invalid
  // token": unsigned, HS256 with the public key text as the secret, RS512, signed by another RSA
  // key, expired, not yet valid, or carrying an audience.
  struct Case {
    std::vector<std::string> headers;
    std::string body;
  } cases[] = {
      {{}, "Token is missing"},
      {{"Authorization: Bearer "}, "Token is missing"},
      {{"Authorization: Bearer garbage"}, "Invalid token"},
      {{"Authorization: Bearer " + testsupport::mint_unsigned({{"system_username", "ann"}})},
       "Invalid token"},
      {{"Authorization: Bearer " + testsupport::mint_hs256({{"a", 1}}, TestKeys::rsa().public_pem)},
       "Invalid token"},
      {{"Authorization: Bearer " + testsupport::mint_rs256({{"a", 1}}, TestKeys::rsa().private_pem,
                                                           "RS512", "SHA512")},
       "Invalid token"},
      {{"Authorization: Bearer " + testsupport::mint_rs256({{"a", 1}}, TestKeys::other_rsa().private_pem)},
       "Invalid token"},
      {{"Authorization: Bearer " + token({{"exp", now - 1}})}, "Invalid token"},
      {{"Authorization: Bearer " + token({{"nbf", now + 60}})}, "Invalid token"},
      {{"Authorization: Bearer " + token({{"aud", "agents"}})}, "Invalid token"},
  };
  // A failure names the header of the failing case, or nothing for the headerless one.
  for (const auto& c : cases) {
    auto answer = http_get(url("/__healthcheck"), c.headers);
    EXPECT_EQ(answer.status, 401) << (c.headers.empty() ? "" : c.headers[0]);
    EXPECT_EQ(answer.body, c.body);
  }
  // OPTIONS runs the token check too.
  auto options = http_call({"OPTIONS", url("/__healthcheck"), {}, std::nullopt, "", 5000});
  EXPECT_EQ(options.status, 200);  // automatic OPTIONS of a GET-only route needs no token

  agent->send_signal(SIGTERM);
  ASSERT_EQ(agent->wait_exit(), 0);
  // Only prefixes are matched: the invalid-token line up to its detail and the missing-token
  // request line up to its reason.
  std::string out = agent->out();
  EXPECT_NE(out.find(" - ERROR - Invalid token recieved: "), std::string::npos) << out;
  EXPECT_NE(out.find(" - ERROR - 127.0.0.1 GET https /__healthcheck? 401 UNAUTHORIZED - Token is missing"),
            std::string::npos)
      << out;
}

// Unknown paths and disallowed methods both answer JSON objects whose "error" field holds the
// status line and description.
TEST_F(AgentService, UnknownPathsAndMethodsAnswerJsonErrors) {
  write_config();
  auto agent = start();
  ASSERT_TRUE(agent->wait_for_port(port)) << agent->err();

  // The query string is kept and reappears in both log lines checked below.
  auto missing = http_get(url("/nowhere?x=1"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers["content-type"], "application/json");
  EXPECT_EQ(nlohmann::json::parse(missing.body)["error"],
            "404 Not Found: The requested URL was not found on the server. If you entered the URL "
            "manually please check your spelling and try again.");

  // A POST with a body to the GET-only /__ping gets 405, and the Allow header lists the methods
  // the route does accept.
  auto wrong_method = http_call({"POST", url("/__ping"), {}, std::string("x"), "", 5000});
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.headers["allow"], "GET, HEAD, OPTIONS");
  EXPECT_EQ(nlohmann::json::parse(wrong_method.body)["error"],
            "405 Method Not Allowed: The method is not allowed for the requested URL.");

  agent->send_signal(SIGTERM);
  ASSERT_EQ(agent->wait_exit(), 0);
  std::string out = agent->out();
  // The error handler's line with the description, then the request line with the body.
  EXPECT_NE(out.find(" - ERROR - 127.0.0.1 GET /nowhere?x=1 - 404\n http::HttpError: 404 Not Found: "),
            std::string::npos)
      << out;
  // For an error answer, the request line carries the JSON body after " - ".
  EXPECT_NE(out.find(" - ERROR - 127.0.0.1 GET https /nowhere?x=1 404 NOT FOUND - {\"error\":\"404 Not Found: "),
            std::string::npos)
      << out;
}

TEST_F(AgentService, WritesToTheLogFileInsteadOfStandardOutput) {
  // log_file moves log records into that file. With ssl off, the ping below goes over plain HTTP.
  write_config("log_file: " + dir / "agent.log" + "\nssl: false\n");
  auto agent = start();
  ASSERT_TRUE(agent->wait_for_port(port)) << agent->err();
  auto ping = http_get(url("/__ping", "http"));
  EXPECT_EQ(ping.status, 200) << ping.error;
  // SIGINT also ends the agent with code 0.
  agent->send_signal(SIGINT);
  ASSERT_EQ(agent->wait_exit(), 0);
  // Standard output holds only the remote sink's word that this agent is not registered.
  std::string out = agent->out();
  const std::string unregistered =
      "Unable to emit logs: Desktop Service is not registered yet (target host is none)\n";
  ASSERT_FALSE(out.empty());
  // Steps through the output one message length at a time, so any other text or a cut-off message
  // fails. The non-empty check before the loop keeps an empty output from passing.
  for (std::size_t at = 0; at < out.size(); at += unregistered.size())
    ASSERT_EQ(out.substr(at, unregistered.size()), unregistered) << out;
  std::string log = testsupport::read_file(dir / "agent.log");
  // The scheme in the request line is "http" here.
  EXPECT_NE(log.find(" - INFO - 127.0.0.1 GET http /__ping? 200 OK"), std::string::npos) << log;
}

// --cfg names a file that does not exist, so the agent reads config.yaml from its working folder,
// which write_config has just written.
TEST_F(AgentService, FindsConfigInTheWorkingFolderWhenCfgNamesNoFile) {
  write_config("ssl: false\n");
  auto agent = start({"--cfg", dir / "missing.yaml"});
  ASSERT_TRUE(agent->wait_for_port(port)) << agent->err();
  EXPECT_EQ(http_get(url("/__ping", "http")).body, "ok");
}

TEST_F(AgentService, UsesTheConfiguredCertificate) {
  // The certificate is issued for "localhost", matching the host name the client request below
  // uses.
  auto identity = crypto::generate_self_signed("localhost");
  std::string cert = dir.write("cert.pem", identity.certificate_pem);
  std::string key = dir.write("key.pem", identity.private_key_pem);
  // This configuration has no jwt_public_key; only the port and the certificate pair are set.
  dir.write("config.yaml", "port: " + std::to_string(port) + "\nserver_public_key: " + cert +
                               "\nserver_private_key: " + key + "\n");
  auto agent = start();
  ASSERT_TRUE(agent->wait_for_port(port)) << agent->err();
  // Verifying against the configured certificate proves it is the one presented.
  testsupport::HttpCall call{"GET", "https://localhost:" + std::to_string(port) + "/__ping", {},
                             std::nullopt, cert, 5000};
  auto ping = http_call(call);
  EXPECT_EQ(ping.status, 200) << ping.error;
}

// Each block starts a fresh agent and checks the exit code and which stream got the message. Help
// goes to standard output with 0, a usage error gives 2, and configuration problems give 1.
TEST_F(AgentService, StartFailuresEndWithTheirExitCodes) {
  {  // help
    auto agent = start({"--help"});
    EXPECT_EQ(agent->wait_exit(), 0);
    EXPECT_NE(agent->out().find("Path to app config"), std::string::npos);
  }
  {  // usage error
    // --cfg given with no value is a usage error.
    auto agent = start({"--cfg"});
    EXPECT_EQ(agent->wait_exit(), 2);
    EXPECT_NE(agent->err().find("--cfg"), std::string::npos) << agent->err();
  }
  {  // empty configuration: the description reaches standard error
    dir.write("empty.yaml", "");
    auto agent = start({"--cfg", dir / "empty.yaml"});
    EXPECT_EQ(agent->wait_exit(), 1);
    EXPECT_NE(agent->err().find("does not hold a mapping"), std::string::npos) << agent->err();
  }
  {  // neither the named file nor config.yaml in the working folder
    // This test never writes config.yaml, so the working-folder fallback also finds nothing, and
    // the message names the requested file.
    auto agent = start({"--cfg", dir / "none.yaml"});
    EXPECT_EQ(agent->wait_exit(), 1);
    EXPECT_NE(agent->err().find("none.yaml"), std::string::npos) << agent->err();
  }
  {  // a key that does not match its certificate
    // Two independent pairs: a's certificate is paired with b's key. This failure is reported on
    // standard output, unlike the file errors above.
    auto a = crypto::generate_self_signed("localhost");
    auto b = crypto::generate_self_signed("localhost");
    dir.write("mismatch.yaml", "port: " + std::to_string(port) + "\nserver_public_key: " +
                                   dir.write("c.pem", a.certificate_pem) + "\nserver_private_key: " +
                                   dir.write("k.pem", b.private_key_pem) + "\n");
    auto agent = start({"--cfg", dir / "mismatch.yaml"});
    EXPECT_EQ(agent->wait_exit(), 1);
    EXPECT_NE(agent->out().find("does not match"), std::string::npos) << agent->out();
  }
}

TEST_F(AgentService, BusyPortEndsTheStartWithExitCodeOne) {
  // Holds the port on all interfaces with a listening socket before the agent starts, so the
  // agent's own bind fails. The blocker stays open until after the exit has been observed.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  write_config();
  auto agent = start();
  EXPECT_EQ(agent->wait_exit(), 1);
  EXPECT_NE(agent->out().find("in use"), std::string::npos) << agent->out();
  ::close(blocker);
}

TEST_F(AgentService, ConfigurationThatCannotBeWrittenEndsTheStart) {
  // chattr +i makes config.yaml immutable. If the command fails, for example on an unsupported
  // file system or without the rights, the test is skipped.
  std::string path = write_config();
  if (std::system(("chattr +i " + path + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this file system cannot make a file immutable";
  auto agent = start();
  auto code = agent->wait_exit();
  // An immutable file cannot be deleted, so the flag is cleared as soon as the agent has exited,
  // before the checks run.
  [[maybe_unused]] int rc = std::system(("chattr -i " + path).c_str());
  // Even root cannot replace an immutable file: the start stops with the reason on standard
  // error and nothing reaches a log sink.
  EXPECT_EQ(code, 1);
  EXPECT_EQ(agent->out(), "");
  EXPECT_NE(agent->err().find("config.yaml"), std::string::npos) << agent->err();
}

}  // namespace
