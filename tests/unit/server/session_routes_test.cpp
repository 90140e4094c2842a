// /session_start and /session_end through the whole request handling: token check, body, log
// lines, the worker thread and the answer that does not wait for it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "server/api.h"
#include "server/session_routes.h"
#include "support/capture_sink.h"
#include "support/memory_request.h"
#include "support/recording_agent.h"
#include "support/temp_dir.h"
#include "support/token_minter.h"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::TestKeys;

// Holds every session operation until the test releases it.
class GatedAgent : public testsupport::RecordingAgent {
 public:
  using RecordingAgent::RecordingAgent;

  // Both operations go through hold, so start and end are recorded and gated alike under their own
  // names.
  void session_start(const Json& details) override { hold("start", details); }
  void session_end(const Json& details) override { hold("end", details); }

  // Waits (in real time, up to 10 s) until `count` operations have begun.
  bool wait_received(std::size_t count) {
    // Returns false if fewer than count operations began within 10 s, so a worker that never runs
    // fails the test instead of hanging it.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return received.size() >= count; });
  }
  // Lets every held operation end and waits until they have.
  bool release_all() {
    std::unique_lock lock(mutex_);
    // released_ stays true, so any operation that begins afterwards passes hold without waiting.
    // The wait then needs every recorded operation to have counted itself finished.
    released_ = true;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return finished_ == received.size(); });
  }
  // Read under the lock because workers increment it from their own threads.
  std::size_t finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  std::vector<std::pair<std::string, Json>> received;
  bool fail = false;  // the operation throws once released

 private:
  // The operation is recorded and waiters are woken before it blocks, so wait_received sees it
  // while it is still held. The finished count rises only after release, which lets a test prove
  // the answer came first.
  void hold(const char* operation, const Json& details) {
    std::unique_lock lock(mutex_);
    received.emplace_back(operation, details);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    ++finished_;
    changed_.notify_all();  // under the lock: the agent may be destroyed right after
    // The throw comes after finished_ was counted, so release_all does not wait forever on a
    // failing operation.
    if (fail) throw std::runtime_error("the worker broke");
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::size_t finished_ = 0;
};

class SessionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    logger.set_level(logging::Level::Debug);
    logger.add_sink(capture);
    std::string jwt = dir.write("jwt.pem", TestKeys::rsa().public_pem);
    agent = std::make_unique<GatedAgent>(dir.write("config.yaml", "jwt_public_key: " + jwt + "\n"),
                                         "1.8", logger);
    api = std::make_unique<server::Api>(*agent, logger);
    capture->clear();
  }
  // Releases any worker still held, so none is left blocked when the agent is destroyed; it fails
  // if they do not all finish within 10 s.
  void TearDown() override { EXPECT_TRUE(agent->release_all()); }

  http::Response call(const std::string& method, const std::string& path, const std::string& body,
                      bool with_token = true) {
    // An unset token makes the request go without one, which the token check answers with 401.
    std::optional<std::string> token;
    if (with_token)
      token = testsupport::mint_rs256({{"system_username", "ops"}}, TestKeys::rsa().private_pem);
    testsupport::MemoryRequest request(method, path, body, token);
    return api->handle(request.get());
  }

  testsupport::TempDir dir;
  logging::Logger logger{"test"};
  std::shared_ptr<testsupport::CaptureSink> capture = std::make_shared<testsupport::CaptureSink>();
  std::unique_ptr<GatedAgent> agent;
  std::unique_ptr<server::Api> api;
};

TEST_F(SessionRoutes, AnswerOkAtOnceAndHandTheDetailsToAWorker) {
  struct Case {
    const char* path;
    const char* body;
    const char* operation;
    const char* line;
  } cases[] = {
      {"/session_start", R"({"username": "ann", "dude_zo": "s-1", "a": 1})", "start",
       "INFO Session start initiated for user (ann)."},
      {"/session_end", R"({"username": "bob", "dude_zo": "s-2"})", "end",
       "INFO Session end initiated for user (bob)."},
      {"/session_start", R"({"dude_zo": "s-3"})", "start",
       "WARNING Session starting, but  username is unknown. Skipping username required process"},
      {"/session_start", R"({"username": ""})", "start",
       "WARNING Session starting, but  username is unknown. Skipping username required process"},
      {"/session_end", R"({"username": null})", "end",
       "WARNING Session ending, but  username is unknown. Skipping username required process"},
      {"/session_end", R"({"username": 7})", "end", "INFO Session end initiated for user (7)."},
  };
  std::size_t count = 0;
  // A missing, empty or null username logs a WARNING but still hands the details to a worker. A
  // non-string username such as 7 is printed as its JSON text.
  for (const auto& c : cases) {
    auto answer = call("POST", c.path, c.body);
    // Answered while the worker is still held.
    EXPECT_EQ(answer.status, 200) << c.body;
    EXPECT_EQ(answer.body, "ok");
    EXPECT_EQ(answer.content_type, http::kTextHtml);
    EXPECT_TRUE(capture->contains(c.line)) << ::testing::PrintToString(capture->lines());
    // count is the running total of operations, so each case waits for its own operation to begin.
    ASSERT_TRUE(agent->wait_received(++count));
    // Zero finished shows that this worker and every earlier one are still held after the answer
    // arrived.
    EXPECT_EQ(agent->finished(), 0u);
    EXPECT_EQ(agent->received.back().first, c.operation);
    // Both sides are ordered_json dumps, so equality also shows the keys kept their order.
    EXPECT_EQ(agent->received.back().second.dump(), Json::parse(c.body).dump());  // order kept
  }
}

TEST_F(SessionRoutes, BodiesThatAreNotDetailsStartNoWorker) {
  for (const char* path : {"/session_start", "/session_end"}) {
    // Invalid JSON, an empty body, an array, a bare string and a truncated object are each refused
    // with a JSON 500 error.
    for (const char* body : {"not json", "", "[1, 2]", "\"ann\"", "{\"username\": \"ann\""}) {
      auto answer = call("POST", path, body);
      EXPECT_EQ(answer.status, 500) << body;
      EXPECT_EQ(answer.content_type, http::kJson);
      EXPECT_TRUE(Json::parse(answer.body).contains("error")) << answer.body;
    }
  }
  auto too_long = call("POST", "/session_start",
                       "{\"pad\": \"" + std::string(server::kSessionDetailsLimit, 'x') + "\"}");
  EXPECT_EQ(too_long.status, 413);
  // None of the refused bodies reached the agent.
  EXPECT_TRUE(agent->received.empty());
}

TEST_F(SessionRoutes, TokenCheckComesFirstAndOptionsAnswersOk) {
  auto missing = call("POST", "/session_start", R"({"username": "ann"})", false);
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.body, "Token is missing");
  // OPTIONS without a token is also refused, so the token check runs before the method is looked
  // at.
  EXPECT_EQ(call("OPTIONS", "/session_end", "", false).status, 401);

  for (const char* path : {"/session_start", "/session_end"}) {
    auto options = call("OPTIONS", path, R"({"username": "ann"})");
    EXPECT_EQ(options.status, 200);
    EXPECT_EQ(options.body, "ok");
  }
  // GET is not accepted on the session routes and is answered 405.
  EXPECT_EQ(call("GET", "/session_start", "").status, 405);
  EXPECT_TRUE(agent->received.empty());
}

TEST_F(SessionRoutes, AFailingWorkerIsLoggedAndEndsOnlyItself) {
  // fail is set before the call, so the worker throws once released, yet the request itself is
  // still answered 200.
  agent->fail = true;
  EXPECT_EQ(call("POST", "/session_end", R"({"username": "ann"})").status, 200);
  ASSERT_TRUE(agent->wait_received(1));
  ASSERT_TRUE(agent->release_all());
  // The worker logs after it has finished the operation; wait for the line.
  for (int i = 0; i < 1000 && !capture->contains("ERROR Session end worker failed"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The poll above waits at most 1000 × 10 ms. The record's message is matched exactly, without
  // the level prefix the captured line carries, and its level must be Error.
  auto records = capture->records();
  auto failure = std::find_if(records.begin(), records.end(), [](const logging::Record& r) {
    return r.get_message() == "Session end worker failed";
  });
  ASSERT_NE(failure, records.end());
  EXPECT_EQ(failure->level, logging::Level::Error);
}

}  // namespace
