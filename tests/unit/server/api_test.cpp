/*
 * Tests the HTTP API layer. It checks how the Authorization header yields a token and how token
 * claims become a caller identity. It also checks how Api::handle turns an exception from a route
 * into a JSON 500, checks tokens for the health route, and logs a line per request according to
 * its status. The fixture builds a LinuxAgent from a temporary config naming a public key and
 * captures every log line at debug level.
 */
#include "server/api.h"

#include <gtest/gtest.h>

#include <ctime>

#include "agents/linux/linux_agent.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"
#include "support/token_minter.h"

namespace {

using testsupport::TestKeys;

TEST(TokenHeader, BearerWordsAreRemoved) {
  struct Case {
    const char* header;
    const char* token;
  } cases[] = {{"Bearer abc", "abc"}, {"abc", "abc"},  {"Bearer ", ""},
               {"Bearer", ""},         {"Bearer Bearer abc", "abc"}, {"", ""}};
  // A leading "Bearer " is removed even when repeated, as "Bearer Bearer abc" shows. A bare
  // "Bearer" or an empty header yields an empty token, and a header without the word is taken
  // whole.
  for (const auto& c : cases) EXPECT_EQ(server::token_from_authorization(c.header), c.token) << c.header;
}

TEST(TokenClaims, CallerIdentity) {
  auto full = server::identity_from_claims({{"system_username", "ann@corp.example"}, {"user_id", 7}});
  // The username is system_username up to its '@', while the fully qualified form keeps the whole
  // claim.
  EXPECT_EQ(full.username, "ann");
  EXPECT_EQ(full.fully_qualified_username, "ann@corp.example");
  EXPECT_EQ(full.user_id, 7);
  auto plain = server::identity_from_claims({{"system_username", "bob"}});
  EXPECT_EQ(plain.username, "bob");
  auto empty = server::identity_from_claims({{"system_username", ""}});
  // An empty claim stays a present, empty username. A missing claim leaves both usernames unset
  // and user_id JSON null.
  EXPECT_EQ(empty.username, "");
  auto none = server::identity_from_claims(nlohmann::json::object());
  EXPECT_FALSE(none.username);
  EXPECT_FALSE(none.fully_qualified_username);
  EXPECT_TRUE(none.user_id.is_null());
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger.set_level(logging::Level::Debug);
    logger.add_sink(capture);
    std::string jwt = dir.write("jwt.pem", TestKeys::rsa().public_pem);
    agent = std::make_unique<agents::LinuxAgent>(
        dir.write("config.yaml", "jwt_public_key: " + jwt + "\n"), "1.8", logger,
        agents::LinuxPaths{dir / "opt", dir / "certs"});
    api = std::make_unique<server::Api>(*agent, logger);
    // Cleared so that lines logged while the agent and Api were built do not count in the tests.
    capture->clear();
  }

  http::Response call(const std::string& method, const std::string& path,
                      std::vector<http::Header> headers = {}) {
    http::Request request;
    request.method = method;
    request.path = path;
    request.target = path;
    request.headers = std::move(headers);
    // The remote address and scheme are fixed so log lines can be compared as exact strings.
    request.remote_address = "10.0.0.9";
    request.scheme = "https";
    return api->handle(request);
  }

  testsupport::TempDir dir;
  logging::Logger logger{"test"};
  std::shared_ptr<testsupport::CaptureSink> capture = std::make_shared<testsupport::CaptureSink>();
  std::unique_ptr<agents::LinuxAgent> agent;
  std::unique_ptr<server::Api> api;
};

TEST_F(ApiTest, RouteFailuresBecomeJsonErrorsAndTheRequestLogFollowsTheStatus) {
  api->router().add("/boom", {"GET"}, [](http::Request&) -> http::Response {
    throw std::runtime_error("the disk is gone");
  });
  api->router().add("/moved", {"GET"},
                    [](http::Request&) { return http::Response::text("", 308); });

  auto boom = call("GET", "/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.content_type, "application/json");
  EXPECT_EQ(boom.body, R"({"error":"the disk is gone"})");
  auto lines = capture->lines();
  ASSERT_EQ(lines.size(), 1u);  // the error handler's line only: 500 has no request line
  // The line holds the address, the method, the path followed by an empty query after '?', a '-'
  // and the status, and then on the next line the exception's type and message.
  EXPECT_EQ(lines[0].rfind("ERROR 10.0.0.9 GET /boom? - 500\n std::runtime_error: the disk is gone", 0), 0u)
      << lines[0];

  EXPECT_EQ(call("GET", "/moved").status, 308);
  EXPECT_EQ(capture->lines().size(), 1u);  // 308: no line

  EXPECT_EQ(call("GET", "/__ping").body, "ok");
  // A 200 is logged at INFO with the scheme and the status text.
  EXPECT_EQ(capture->lines().back(), "INFO 10.0.0.9 GET https /__ping? 200 OK");
}

TEST_F(ApiTest, HealthNeedsAValidToken) {
  auto missing = call("GET", "/__healthcheck");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.body, "Token is missing");
  EXPECT_EQ(capture->lines().back(),
            "ERROR 10.0.0.9 GET https /__healthcheck? 401 UNAUTHORIZED - Token is missing");

  // An exp five seconds in the past makes this correctly signed token expired.
  auto expired = testsupport::mint_rs256({{"exp", std::time(nullptr) - 5}}, TestKeys::rsa().private_pem);
  EXPECT_EQ(call("GET", "/__healthcheck", {{"Authorization", "Bearer " + expired}}).body,
            "Invalid token");
  auto lines = capture->lines();
  // The invalid-token line is second to last because the request's own 401 line follows it.
  EXPECT_EQ(lines[lines.size() - 2].rfind("ERROR Invalid token recieved: ", 0), 0u);

  auto valid = testsupport::mint_rs256({{"system_username", "ann"}}, TestKeys::rsa().private_pem);
  auto health = call("GET", "/__healthcheck", {{"Authorization", "Bearer " + valid}});
  EXPECT_EQ(health.status, 200);
  auto record = nlohmann::json::parse(health.body);
  // A valid token gets back a JSON object with exactly three members.
  EXPECT_EQ(record.size(), 3u);
}

TEST_F(ApiTest, NoPublicKeyRefusesEveryToken) {
  testsupport::TempDir other;
  // A config without jwt_public_key leaves the Api with no key, so even a token signed with the
  // matching private key is answered as invalid.
  agents::LinuxAgent keyless(other.write("config.yaml", "a: 1\n"), "1.8", logger,
                             agents::LinuxPaths{other / "opt", other / "certs"});
  server::Api keyless_api(keyless, logger);
  http::Request request;
  request.method = "GET";
  request.path = "/__healthcheck";
  request.headers = {{"Authorization",
                      "Bearer " + testsupport::mint_rs256({{"a", 1}}, TestKeys::rsa().private_pem)}};
  EXPECT_EQ(keyless_api.handle(request).body, "Invalid token");
}

}  // namespace
