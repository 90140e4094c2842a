// Session routes of the built agent against a mock deployment over real TLS: the worker runs the
// site's session scripts and the deployment hears "running" or "destroyed".
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/mock_deployment.h"
#include "support/registered_agent.h"
#include "support/temp_dir.h"
#include "support/token_minter.h"

namespace {

using testsupport::MockDeployment;
using Json = nlohmann::ordered_json;

// Path on the mock deployment that receives session state reports. report() reads them back in
// arrival order.
const char* kState = "/api/rav_ozev_ureruzo_dovuze";

// Each test gets a registered-agent configuration that points at the mock deployment and a script
// folder, plus start and end scripts that append to marks.txt, and a running agent. TearDown
// requires exit code 0 on SIGTERM.
class AgentSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    port = testsupport::free_port();
    // The extra text adds script_path, so the agent looks for session_start and session_end
    // scripts under this folder's scripts directory.
    dir.write("config.yaml", testsupport::registered_agent_config(
                                 dir, port, mock, "script_path: " + dir / "scripts" + "\n"));
    // Fails for the session "s-fail", marks every other one.
    dir.write("scripts/session_start/mark.sh",
              "if [ \"$dude_zo\" = s-fail ]; then exit 1; fi\necho \"start $dude_zo\" >> '" +
                  dir / "marks.txt" + "'\n");
    // The end script marks each session whose end actually runs scripts. marks.txt in the first
    // test shows it did not run for details missing user_id.
    dir.write("scripts/session_end/mark.sh",
              "echo \"end $dude_zo\" >> '" + dir / "marks.txt" + "'\n");

    // Answers are registered before start_agent, so requests made during the start already find
    // them. State reports get 200 with an empty JSON object.
    mock.answer_service_start();
    mock.answer(kState, 200, "{}");

    agent = testsupport::start_agent(dir, mock);
    // On a failed start the message prints standard output, where this agent logs.
    ASSERT_TRUE(agent->wait_for_port(port)) << agent->out();
  }
  void TearDown() override {
    agent->send_signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(), 0);
  }

  // Posts the details as JSON over plain HTTP, with a bearer token whose system_username is
  // "deployment".
  testsupport::HttpAnswer post(const std::string& path, const Json& details) {
    std::string token = testsupport::mint_rs256({{"system_username", "deployment"}},
                                                testsupport::TestKeys::rsa().private_pem);
    return testsupport::http_call(
        {"POST",
         "http://127.0.0.1:" + std::to_string(port) + path,
         {"Authorization: Bearer " + token, "Content-Type: application/json"},
         details.dump(),
         "",
         10000});
  }
  // The state report number `index` (from 0), once it has arrived.
  Json report(std::size_t index) {
    // A failed wait only records a test failure. The size check below then returns JSON null
    // rather than indexing past the end.
    EXPECT_TRUE(mock.wait_for(kState, index + 1)) << agent->out();
    auto reports = mock.requests_to(kState);
    if (reports.size() <= index) return nullptr;
    Json body = reports[index].json();
    // The report's "token" query parameter is merged into the body, so tests can check that the
    // jwt from the details came back as that token.
    body["token"] = reports[index].query_params()["token"];
    return body;
  }
  // The jwt is "tok-" plus the session, for example "tok-s-ok", which reappears as the report's
  // token. Leaving out username drives the end path that skips username work.
  static Json details(const std::string& session, bool with_user = true) {
    Json d{
        {"user_id", "u-1"}, {"vude_rero", "Ann"}, {"dude_zo", session}, {"jwt", "tok-" + session}};
    if (with_user) d["username"] = "dzintegration";
    return d;
  }

  MockDeployment mock;
  testsupport::TempDir dir;
  int port = 0;
  std::unique_ptr<testsupport::AgentProcess> agent;
};

// Report numbers follow posting order: 0 is s-ok running, 1 is s-fail destroyed, 2 is s-ok's end,
// 3 is s-bad.
TEST_F(AgentSessions, StartAndEndReportTheirStates) {
  auto started = post("/session_start", details("s-ok"));
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, "ok");
  Json running = report(0);
  EXPECT_EQ(running["dude_zo"], "s-ok");
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["token"], "tok-s-ok");

  // The site script fails: the start ends with "destroyed" and never reports "running".
  EXPECT_EQ(post("/session_start", details("s-fail")).status, 200);
  Json aborted = report(1);
  EXPECT_EQ(aborted["dude_zo"], "s-fail");
  EXPECT_EQ(aborted["destroyed"], true);
  EXPECT_FALSE(aborted.contains("status"));

  // Ending without a username still answers ok and reports destroyed. The warning checked below
  // comes from this call.
  auto ended = post("/session_end", details("s-ok", false));
  EXPECT_EQ(ended.body, "ok");
  Json destroyed = report(2);
  EXPECT_EQ(destroyed["dude_zo"], "s-ok");
  EXPECT_EQ(destroyed["destroyed"], true);

  // Details the agent cannot use are still answered and the session reported destroyed.
  Json broken = details("s-bad");
  // Without user_id the end still answers ok and is reported, but its end script never runs, as
  // marks.txt shows.
  broken.erase("user_id");
  EXPECT_EQ(post("/session_end", broken).body, "ok");
  EXPECT_EQ(report(3)["dude_zo"], "s-bad");

  // Exactly four reports, so the failed start sent no extra "running" report.
  EXPECT_EQ(mock.requests_to(kState).size(), 4u);
  // s-fail exits before writing its mark and s-bad's end ran no script, which leaves only s-ok's
  // two lines.
  EXPECT_EQ(testsupport::read_file(dir / "marks.txt"), "start s-ok\nend s-ok\n");
  std::string out = agent->out();
  EXPECT_NE(out.find(" - INFO - Session start initiated for user (dzintegration)."),
            std::string::npos)
      << out;
  // The double space is part of the expected text.
  EXPECT_NE(out.find(" - WARNING - Session ending, but  username is unknown. Skipping username "
                     "required process"),
            std::string::npos);
  EXPECT_NE(out.find(" - ERROR - Session details are missing 'user_id'"), std::string::npos);
  EXPECT_NE(out.find(" - ERROR - Startup script failed: " + dir / "scripts/session_start/mark.sh" +
                     ". Aborting session."),
            std::string::npos);
}

// A whole start through the built agent: the site's scripts see the variables exactly as sent
// (shell syntax in a value stays text), a CR LF script runs, "_tmp" + the script extension is
// skipped while "_tmp.ps1" runs, the storage mapping arrives as its JSON text and the file
// mapping is written. With user_sso off none of the mappings are touched.
TEST_F(AgentSessions, StartHandsScriptsTheirVariablesExactlyAndWritesMappings) {
  // The mock serves the file mapping contents as an octet-stream body, which the sso pass expects
  // written verbatim to the destination.
  mock.answer("/api/admin/get_file_mapping_contents", 200, "mapped content\n",
              "application/octet-stream");
  const std::string vars = dir / "vars.txt";
  // printf writes each variable followed by "|". The lines end in CR LF, and the trailing "end"
  // shows the second line also ran.
  dir.write("scripts/session_start/1_vars.sh",
            "printf '%s|' \"$vude_rero\" \"$user_groups\" \"$is_remote_app\" \"$_is_session_start\""
            " > '" +
                vars + "'\r\nprintf 'end' >> '" + vars + "'\r\n");
  dir.write("scripts/session_start/2_skipped_tmp.sh", "touch '" + dir / "skipped" + "'\n");
  dir.write("scripts/session_start/3_run_tmp.ps1", "touch '" + dir / "ran_ps1" + "'\n");
  // The builtin storage script writes storage_mapping unchanged, so storage.txt exists only in a
  // pass where the agent ran it.
  dir.write("scripts/builtin/map_storage.sh",
            "printf '%s' \"$storage_mapping\" > '" + dir / "storage.txt" + "'\n");

  // The name mixes quotes, command substitution, backticks, a backslash, non-ASCII letters and a
  // newline. If a shell evaluated any of it, pwned would exist or vars.txt would differ.
  const std::string name =
      "Ann \"O'Neil\" $(touch " + dir / "pwned" + ") `id` \\ \u00fcn\u00ef\nline2";
  for (bool sso : {true, false}) {
    SCOPED_TRACE(sso ? "user_sso on" : "user_sso off");
    // Only the per-pass outputs are removed. pwned, skipped and ran_ps1 are kept, so ran_ps1 from
    // the first pass also satisfies the second pass's check.
    for (const char* f : {"vars.txt", "storage.txt", "mapped.txt"})
      std::filesystem::remove(dir / f);
    agent->send_signal(SIGTERM);
    ASSERT_EQ(agent->wait_exit(), 0);
    std::string config = testsupport::read_file(dir / "config.yaml");
    // Each pass restarts the agent with a user_sso line appended, so the second pass's
    // configuration holds both lines, in pass order.
    dir.write("config.yaml", config + "user_sso: " + (sso ? "true" : "false") + "\n");
    agent = testsupport::start_agent(dir, mock);
    ASSERT_TRUE(agent->wait_for_port(port)) << agent->out();

    const std::string session = sso ? "s-sso" : "s-plain";
    Json d = details(session);
    d["vude_rero"] = name;
    d["user_groups"] = Json::array({"staff", "w h"});
    d["is_remote_app"] = true;
    d["storage_mappings"] = {{"m1", {{"bucket", "Zo\u00eb \U0001F600"}}}};
    d["file_mappings"] = {{"f1", {{"destination", dir / "mapped.txt"}, {"jwt_token", "map-tok"}}}};
    // Existing reports are counted first so report(before) returns the one for this start.
    const std::size_t before = mock.requests_to(kState).size();
    EXPECT_EQ(post("/session_start", d).body, "ok");
    Json running = report(before);
    EXPECT_EQ(running["dude_zo"], session);
    EXPECT_EQ(running["status"], "running");

    // The group list appears as ["staff", "w h"] and both flags as True.
    EXPECT_EQ(testsupport::read_file(vars), name + "|[\"staff\", \"w h\"]|True|True|end");
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(dir / "skipped"));
    EXPECT_TRUE(std::filesystem::exists(dir / "ran_ps1"));
    if (sso) {
      EXPECT_EQ(testsupport::read_file(dir / "storage.txt"),
                R"({"m1": {"bucket": "Zo\u00eb \ud83d\ude00"}})");
      EXPECT_EQ(testsupport::read_file(dir / "mapped.txt"), "mapped content\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "storage.txt"));
      EXPECT_FALSE(std::filesystem::exists(dir / "mapped.txt"));
    }
  }
  // Only the sso pass fetched file mapping contents.
  EXPECT_EQ(mock.requests_to("/api/admin/get_file_mapping_contents").size(), 1u);
}

}  // namespace
