// The built agent ships its log to a mock deployment over real TLS, in batches of six.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>

#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/mock_deployment.h"
#include "support/registered_agent.h"
#include "support/temp_dir.h"

namespace {

using testsupport::MockDeployment;

const char* kBatches = "/api/dodi_vavuzer_ade";

TEST(AgentLogShipping, ShipsItsLogInBatchesOfSixWithTheCurrentToken) {
  MockDeployment mock;
  testsupport::TempDir dir;
  const int port = testsupport::free_port();
  dir.write("config.yaml", testsupport::registered_agent_config(dir, port, mock));
  mock.answer_service_start();
  mock.answer(kBatches, 200, "{}");

  auto agent_process = testsupport::start_agent(dir, mock);
  auto& agent = *agent_process;
  ASSERT_TRUE(agent.wait_for_port(port)) << agent.out();
  // Each answered request adds a record; enough of them fill a second batch.
  for (int i = 0; i < 12 && mock.requests_to(kBatches).size() < 2; ++i)
    testsupport::http_get("http://127.0.0.1:" + std::to_string(port) + "/__ping");
  ASSERT_TRUE(mock.wait_for(kBatches, 2)) << agent.out();
  agent.send_signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0);

  std::set<std::string> messages;
  const auto batches = mock.requests_to(kBatches);
  for (const auto& batch : batches) {
    const auto records = batch.json();
    EXPECT_EQ(records.size(), 6u) << batch.body;
    for (const auto& record : records) {
      messages.insert(record["message"].get<std::string>());
      EXPECT_EQ(record["application"], "session");
    }
  }
  EXPECT_TRUE(messages.contains("Starting Dezu Upload Server (version: 1.8) On Port " +
                                std::to_string(port)))
      << batches.front().body;
  // The start-up check-in saved a fresh token; the batches after it carry that one.
  EXPECT_EQ(batches.back().query_params()["token"], "fresh");
  EXPECT_EQ(agent.out().find("HTTP logging failed"), std::string::npos) << agent.out();
  EXPECT_EQ(agent.out().find("HTTP Logging failed"), std::string::npos) << agent.out();
}

}  // namespace
