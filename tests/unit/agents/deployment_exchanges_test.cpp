/*
 * Exercises the agent's HTTPS exchanges with a MockDeployment: registration, the startup check-in
 * and its tasks, the heartbeat, the token refresh chain, session state reports and server
 * mappings. Each test builds a RecordingAgent on a YAML config in a temporary folder. It then
 * inspects the requests the mock recorded, the config written back, the log lines, and the
 * mappings and scripts the agent recorded. SSL_CERT_FILE points at the mock's CA, so the agent
 * verifies the local server's certificate. Token refresh tests run on a fake clock and read its
 * next due time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/scoped_env.h"
#include "support/agent_process.h"
#include "support/capture_sink.h"
#include "support/fake_clock.h"
#include "support/mock_deployment.h"
#include "support/recording_agent.h"
#include "support/temp_dir.h"
#include "util/time_text.h"

namespace {

using nlohmann::ordered_json;
using std::chrono::seconds;
using testsupport::MockDeployment;
using testsupport::RecordingAgent;

class DeploymentExchanges : public ::testing::Test {
 protected:
  void SetUp() override {
    logger.set_level(logging::Level::Debug);
    logger.add_sink(capture);
  }

  // An agent whose configuration points at the mock; `registered` adds what check-ins need.
  std::unique_ptr<RecordingAgent> agent(bool registered = true, const std::string& extra = "") {
    // Key file paths point into the temporary folder. registered adds the settings check-ins need,
    // and `extra` lets a test add keys.
    std::string text = "server_public_key: " + dir / "cert.pem" +
                       "\nserver_private_key: " + dir / "key.pem" +
                       "\njwt_public_key: " + dir / "jwt.pem" +
                       "\nscript_path: " + dir / "scripts" + "\n" + extra;
    if (registered)
      text += "registered: true\napi_host: localhost\napi_port: " + std::to_string(mock.port()) +
              "\nagent_jwt_token: agent-token\nserver_id: srv-1\n";
    auto a = std::make_unique<RecordingAgent>(dir.write("config.yaml", text), "1.8", logger);
    capture->clear();
    return a;
  }

  std::string config_text() const { return testsupport::read_file(dir / "config.yaml"); }

  MockDeployment mock;
  // Declared after mock, as it reads mock.ca_file().
  testsupport::ScopedEnv ca_env{"SSL_CERT_FILE", mock.ca_file()};
  testsupport::TempDir dir;
  logging::Logger logger{"test"};
  std::shared_ptr<testsupport::CaptureSink> capture = std::make_shared<testsupport::CaptureSink>();
};

// The path register_agent, startup and ready all post to.
const char* kRegister = "/api/admin/register_component";

TEST_F(DeploymentExchanges, RegisterStoresTheAnswerAndWritesKeyFiles) {
  auto a = agent(false);
  const std::string with_prefix = std::string("/edge") + kRegister;
  mock.answer(with_prefix, 200, R"({"server_agent": {"server_id": "srv-9", "agent_jwt_token": "tok",
      "multi_user": true, "user_sso": false, "server_cert": "CERT", "server_key": "KEY",
      "public_jwt_cert": "JWT"}})");
  // The prefix "edge/" becomes /edge, both in the request path and in the stored api_url_prefix;
  // the port is passed as text.
  auto result = a->register_agent("reg-token", "localhost", std::to_string(mock.port()), "edge/",
                                  true, false);
  ASSERT_TRUE(result.success) << result.reason;
  EXPECT_EQ(result.reason, "");

  auto sent = mock.requests_to(with_prefix).at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  auto body = sent.json();
  // Compared as ordered JSON text, so key order matters as well as values. The two flags show up
  // as auto_configure true and network_check false.
  EXPECT_EQ(body.dump(), ordered_json({{"type", "server_agent"},
                                       {"registration_token", "reg-token"},
                                       {"target_component",
                                        {{"type", "server_agent"},
                                         {"auto_configure", true},
                                         {"hostname", *a->config().hostname()},
                                         {"service_status", "registering"},
                                         {"network_check", false},
                                         {"agent_version", "1.8"}}}})
                             .dump());

  EXPECT_EQ(a->config().server_id(), "srv-9");
  EXPECT_EQ(a->config().api_host(), "localhost");
  EXPECT_EQ(a->config().api_port(), mock.port());  // stored as an integer
  EXPECT_EQ(a->config().get("api_url_prefix"), "/edge");
  EXPECT_EQ(a->config().registered(), true);
  EXPECT_EQ(a->config().agent_jwt_token(), "tok");
  EXPECT_EQ(a->config().is_multi_user(), true);
  EXPECT_EQ(testsupport::read_file(dir / "cert.pem"), "CERT");
  EXPECT_EQ(testsupport::read_file(dir / "key.pem"), "KEY");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The reload read the new token-signing key.
  ASSERT_TRUE(a->config().public_key());
  EXPECT_EQ(*a->config().public_key(), "JWT");
}

TEST_F(DeploymentExchanges, RegisterPrefixIsSanitisedOrRemoved) {
  struct Case {
    std::optional<std::string> prefix;
    std::optional<std::string> stored;
  } cases[] = {{std::nullopt, std::nullopt}, {"", std::nullopt}, {"/", std::nullopt},
               {"a/b/", "/a/b"}};
  // The mock answers both the unprefixed path and the /a/b path, since each case posts to one of
  // them.
  for (const char* path : {"", "/a/b"})
    mock.answer(path + std::string(kRegister), 200,
                R"({"server_agent": {"server_id": "s", "agent_jwt_token": "t"}})");
  // Each case starts from api_url_prefix /old. An absent, empty or "/" prefix removes it, while
  // "a/b/" replaces it with /a/b.
  for (const auto& c : cases) {
    auto a = agent(false, "api_url_prefix: /old\n");
    ASSERT_TRUE(a->register_agent("t", "localhost", mock.port(), c.prefix).success);
    auto stored = a->config().get("api_url_prefix");
    if (c.stored) EXPECT_EQ(stored, *c.stored);
    else EXPECT_TRUE(stored.is_null());
  }
}

TEST_F(DeploymentExchanges, FailedRegistrationsChangeNothing) {
  struct Case {
    int status;
    std::string body;
    std::string reason_start;
  } cases[] = {
      {200, R"({"error_message": "bad token"})", "bad token"},
      {201, R"({"server_agent": {}})", "Dezu API server responded with status code 201"},
      {200, "<html>oops</html>", "Registration failed with an exception: "},
      {200, R"({"server_agent": {"server_id": "s", "agent_jwt_token": 42, "server_cert": "C",
           "server_key": "K"}})",
       "Registration failed with an exception: "},
      {200, R"({"server_agent": {"agent_jwt_token": "t", "server_cert": "C", "server_key": "K"}})",
       "Registration failed with an exception: "},
      {200, R"({"something": 1})", "Registration Failed: Invalid response from server."},
      {200, R"([1, 2])", "Registration failed with an exception: "},
  };
  // Each answer fails in its own way, yet the config text stays unchanged and no key file appears.
  // The reason gives the server's error_message, or the status for non-200. It reports an
  // exception for non-JSON, a non-text token, a missing server_id or an array, and an invalid
  // response when server_agent is absent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = agent(false, "zeta: 1\n");
    std::string before = config_text();
    mock.answer(kRegister, c.status, c.body);
    auto result = a->register_agent("t", "localhost", mock.port());
    EXPECT_FALSE(result.success);
    // rfind from position 0 returns 0 only when the reason starts with reason_start.
    EXPECT_EQ(result.reason.rfind(c.reason_start, 0), 0u) << result.reason;
    EXPECT_EQ(config_text(), before);
    EXPECT_FALSE(std::filesystem::exists(dir / "key.pem"));
    EXPECT_FALSE(std::filesystem::exists(dir / "cert.pem"));
  }
  // A certificate without its key writes neither.
  auto a = agent(false);
  mock.answer(kRegister, 200, R"({"server_agent": {"server_id": "s", "agent_jwt_token": "t",
      "server_cert": "C"}})");
  // A server_cert without server_key still registers, but neither file is written.
  EXPECT_TRUE(a->register_agent("t", "localhost", mock.port()).success);
  EXPECT_FALSE(std::filesystem::exists(dir / "cert.pem"));
}

TEST_F(DeploymentExchanges, RegisterReportsAnUnreachableServer) {
  auto a = agent(false);
  // The port from free_port() has no server on it, so the connection fails; the reason names an
  // exception and trace is set.
  int closed_port = testsupport::free_port();
  auto result = a->register_agent("t", "localhost", closed_port);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.reason.rfind("Registration failed with an exception: ", 0), 0u) << result.reason;
  EXPECT_TRUE(result.trace);
}

TEST_F(DeploymentExchanges, StartupStoresTheTokenAndRunsTheStartTasks) {
  auto a = agent();
  mock.answer(kRegister, 200, R"({"server_agent": {"agent_jwt_token": "fresh"}})");
  mock.answer("/api/admin/get_server_file_mappings", 200, R"({
      "file_mappings": {"f2": {"destination": "/etc/b", "jwt_token": "jb"},
                        "f1": {"destination": "/etc/a", "jwt_token": "ja"}},
      "storage_mappings": {"m1": {"bucket": "caf\u00e9", "n": [1, 2]}}})");
  a->startup();

  // The startup check-in sends the stored token as a query parameter and status "starting", with
  // no network_check and no stats.
  auto sent = mock.requests_to(kRegister).at(0);
  EXPECT_EQ(sent.query_params()["token"], "agent-token");
  EXPECT_EQ(sent.json().dump(),
            ordered_json({{"type", "server_agent"},
                          {"target_component",
                           {{"id", "srv-1"}, {"type", "server_agent"},
                            {"hostname", *a->config().hostname()}, {"service_status", "starting"},
                            {"agent_version", "1.8"}}}})
                .dump());
  EXPECT_EQ(a->config().agent_jwt_token(), "fresh");
  // The mappings request carries the token the check-in just returned, so the check-in's answer is
  // stored before the mappings are fetched.
  EXPECT_EQ(mock.requests_to("/api/admin/get_server_file_mappings").at(0).query_params()["token"],
            "fresh");

  ASSERT_EQ(a->mappings.size(), 2u);  // in the order received, with no user
  EXPECT_EQ(a->mappings[0].mapping["destination"], "/etc/b");
  EXPECT_FALSE(a->mappings[0].username);
  ASSERT_EQ(a->scripts.size(), 1u);
  EXPECT_EQ(a->scripts[0].path, dir / "scripts/builtin/map_storage.sh");
  EXPECT_EQ(a->scripts[0].variables.dump(),
            ordered_json({{"server_id", "srv-1"}, {"jwt", "fresh"}, {"api_host", "localhost"},
                          {"api_port", mock.port()}, {"api_url_prefix", ""},
                          {"storage_mapping", R"({"bucket": "caf\u00e9", "n": [1, 2]})"}})
                .dump());
  EXPECT_EQ(a->registry_applied, 1);
  EXPECT_TRUE(capture->contains("DEBUG JWT token has been set through registration"));
  EXPECT_TRUE(capture->contains("DEBUG Proccessing storage mapping m1"));
}

TEST_F(DeploymentExchanges, StartupFailures) {
  {  // not configured: nothing is sent
    // Without registered settings, startup returns before any request.
    auto a = agent(false);
    a->startup();
    EXPECT_TRUE(mock.requests().empty());
  }
  {  // the deployment's error ends the start
    auto a = agent();
    // An error_message makes startup throw with that message in the text, while a non-200 status
    // only warns and runs no mapping scripts.
    mock.answer(kRegister, 200, R"({"error_message": "server disabled"})");
    try {
      a->startup();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Error message from register_component: server disabled");
    }
  }
  {  // another status is only a warning
    auto a = agent();
    mock.answer(kRegister, 500, "{}");
    a->startup();
    EXPECT_TRUE(capture->contains("WARNING Dezu server responded with status code 500"));
    EXPECT_TRUE(a->scripts.empty());
  }
  {  // neither member
    auto a = agent();
    mock.answer(kRegister, 200, "{}");
    a->startup();
    EXPECT_TRUE(capture->contains("ERROR CheckIn Failed: Invalid response from server."));
  }
  {  // not JSON, or a token of the wrong type, ends the start
    auto a = agent();
    mock.answer(kRegister, 200, "<html/>");
    EXPECT_ANY_THROW(a->startup());
    mock.answer(kRegister, 200, R"({"server_agent": {"agent_jwt_token": 7}})");
    EXPECT_ANY_THROW(a->startup());
    // Neither failed answer replaced the token from the config.
    EXPECT_EQ(a->config().agent_jwt_token(), "agent-token");
  }
}

TEST_F(DeploymentExchanges, HeartbeatCarriesStatisticsAndReportsItsResult) {
  auto a = agent();
  mock.answer(kRegister, 200, R"({"server_agent": {}})");
  auto ok = a->ready();
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.reason, "Service registered as running.");
  auto target = mock.requests_to(kRegister).at(0).json()["target_component"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : target.items()) keys.push_back(k);
  // The target_component keys must appear in this order, and system_stats holds seven entries.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "hostname", "service_status",
                                            "network_check", "agent_version", "system_stats"}));
  EXPECT_EQ(target["service_status"], "running");
  EXPECT_EQ(target["network_check"], false);
  EXPECT_EQ(target["system_stats"].size(), 7u);

  struct Case {
    int status;
    std::string body;
    std::string reason;
  } cases[] = {
      {200, R"({"error_message": "nope"})", "nope"},
      {200, "{}", "CheckIn Failed: Invalid response from server."},
      {204, "", "Dezu server responded with status code 204"},
  };
  // Each bad answer gives success false with its own reason: the error_message, an invalid
  // response when server_agent is missing, or the status for a 204.
  for (const auto& c : cases) {
    mock.answer(kRegister, c.status, c.body);
    auto result = a->ready();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.reason, c.reason);
  }
  mock.answer(kRegister, 200, "not json");
  EXPECT_EQ(a->ready().reason.rfind("CheckIn failed with an exception: ", 0), 0u);
  mock.answer(kRegister, 200, R"({"server_agent": {}})");
  mock.delay(kRegister, std::chrono::milliseconds(2500));
  // The mock holds its answer for 2.5 s, past the 1 s timeout given to ready(), so the call ends
  // in an exception.
  EXPECT_EQ(a->ready(false, seconds(1)).reason.rfind("CheckIn failed with an exception: ", 0), 0u);

  auto unregistered = agent(false);
  // Without registered settings, ready() reports the missing settings.
  EXPECT_EQ(unregistered->ready().reason, "Missing required settings in config.");
}

TEST_F(DeploymentExchanges, TokenRefreshChainFollowsTheExpiry) {
  testsupport::FakeClock clock;
  util::ScopedClock installed(clock);
  const std::int64_t now = util::now_seconds();
  auto a = agent(true, "agent_jwt_token_exp: " + std::to_string(now + 100) + "\n");
  // Only the first line, trimmed, is sent: reg-123.
  dir.write("registration_token.txt", "  reg-123  \nsecond line\n");
  mock.answer("/api/admin/refresh_token", 200,
              R"({"access_token": "new-token", "expires_in": 3600.7, "error_message": null})");

  // expires_in 3600.7 is cut to 3600 and stored as now + 3600. The next refresh is due 10 s before
  // expiry, 3600 - 10 = 3590 s away. The registration token file is deleted after use.
  auto schedule = a->refresh_token();
  auto sent = mock.requests_to("/api/admin/refresh_token").at(0);
  EXPECT_EQ(sent.header("Authorization"), "Bearer agent-token");
  EXPECT_EQ(sent.header("X-Registration-Token"), "reg-123");
  EXPECT_EQ(sent.body, "{}");
  EXPECT_EQ(a->config().agent_jwt_token(), "new-token");
  EXPECT_EQ(a->config().get("agent_jwt_token_exp"), now + 3600);
  EXPECT_FALSE(std::filesystem::exists(dir / "registration_token.txt"));
  EXPECT_TRUE(capture->contains("INFO Refreshing auth token which expires " +
                                util::local_time_text(now + 100)));
  EXPECT_TRUE(capture->contains("INFO JWT has been refreshed. New token expires " +
                                util::local_time_text(now + 3600)));
  EXPECT_TRUE(capture->contains("INFO Successfully removed registration token file at " +
                                dir / "registration_token.txt"));
  EXPECT_EQ(clock.next_due_in(), seconds(3590));

  // A failure keeps the stored token and retries ten seconds before the stored expiry.
  mock.answer("/api/admin/refresh_token", 500, "{}");
  // Advancing to the due time fires the refresh on the fake clock; the 500 keeps both the token
  // and its stored expiry.
  clock.advance(seconds(3590));
  EXPECT_EQ(mock.requests_to("/api/admin/refresh_token").size(), 2u);
  EXPECT_TRUE(capture->contains("ERROR Token refresh endpoint responded with unexpected status code: [500]"));
  EXPECT_EQ(a->config().agent_jwt_token(), "new-token");
  EXPECT_EQ(clock.next_due_in(), seconds(5));  // 10 s left: max(10 - 10, 5)

  // An HTML error page is an exception, not a status.
  mock.answer("/api/admin/refresh_token", 502, "<html>bad gateway</html>", "text/html");
  clock.advance(seconds(5));
  auto lines = capture->lines();
  EXPECT_EQ(lines.back().rfind("ERROR Token refresh failed with an exception: ", 0), 0u) << lines.back();

  // No expires_in: the expiry is now and the next attempt comes after 5 s; no access_token
  // keeps the token.
  mock.answer("/api/admin/refresh_token", 200, "{}");
  // With expires_in absent, the stored expiry becomes now, so the wait is max(0 - 10, 5) = 5 s.
  clock.advance(seconds(5));
  EXPECT_EQ(a->config().agent_jwt_token(), "new-token");
  EXPECT_EQ(a->config().get("agent_jwt_token_exp"), util::now_seconds());
  EXPECT_EQ(clock.next_due_in(), seconds(5));

  // stop() ends the chain: an hour later, no further request has been sent.
  schedule->stop();
  auto count = mock.requests_to("/api/admin/refresh_token").size();
  clock.advance(seconds(3600));
  EXPECT_EQ(mock.requests_to("/api/admin/refresh_token").size(), count);
}

TEST_F(DeploymentExchanges, TokenRefreshWithoutTokenRetriesEveryFiveSeconds) {
  testsupport::FakeClock clock;
  util::ScopedClock installed(clock);
  auto a = agent(false);
  auto schedule = a->refresh_token();
  // With no token, the refresh sends nothing and retries after 5 s.
  EXPECT_TRUE(capture->contains("ERROR Missing token in api config"));
  EXPECT_EQ(clock.next_due_in(), seconds(5));
  EXPECT_TRUE(mock.requests().empty());
  schedule->stop();
}

TEST_F(DeploymentExchanges, SessionStateReports) {
  auto a = agent();
  const char* kState = "/api/rav_ozev_ureruzo_dovuze";
  mock.answer(kState, 200, "{}");
  a->set_session_state("s-1", "running", "session-jwt");
  a->set_session_state("s-1", "destroyed", "session-jwt");
  auto sent = mock.requests_to(kState);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query_params()["token"], "session-jwt");
  // Bodies are compact JSON in this key order; a destroyed report drops status and adds destroyed
  // true.
  EXPECT_EQ(sent[0].body, R"({"dude_zo":"s-1","status":"running","status_progress":0})");
  EXPECT_EQ(sent[1].body, R"({"dude_zo":"s-1","status_progress":0,"destroyed":true})");
  EXPECT_TRUE(capture->contains("INFO Successfully set status of session (s-1) to running"));

  // A 201 counts as a failure.
  mock.answer(kState, 201, "{}");
  a->set_session_state("s-2", "running", "j");
  EXPECT_TRUE(capture->contains("ERROR Failed to set status of session (s-2) to running"));

  auto unregistered = agent(false);
  unregistered->set_session_state("s-3", "running", "j");
  // The count stays at 3, the two reports plus the 201 one, because the unregistered agent sends
  // no report.
  EXPECT_EQ(mock.requests_to(kState).size(), 3u);
}

TEST_F(DeploymentExchanges, ServerMappingsEdgeCases) {
  auto a = agent();
  const char* kMappings = "/api/admin/get_server_file_mappings";
  mock.answer(kMappings, 200, R"({"file_mappings": {}, "storage_mappings": {}})");
  a->get_server_file_mappings();
  EXPECT_TRUE(capture->contains("INFO No file mappings for server srv-1"));
  EXPECT_TRUE(capture->contains("INFO No storage mappings for server srv-1"));

  mock.answer(kMappings, 403, "{}");
  a->get_server_file_mappings();
  EXPECT_TRUE(capture->contains(
      "ERROR Failed to retrieve file mappings for server srv-1 with status code: 403"));

  // An answer far over the size limit is refused, never held.
  mock.answer(kMappings, 200, std::string(17 * 1024 * 1024, ' '));
  a->get_server_file_mappings();
  EXPECT_EQ(capture->lines().back().rfind(
                "ERROR Failed to retrieve file mappings for server srv-1 with an exception: ", 0),
            0u);
  EXPECT_TRUE(a->mappings.empty());
}

}  // namespace
