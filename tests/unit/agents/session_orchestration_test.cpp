// The platform-neutral session start and end on a recording agent: which scripts run with which
// variables, the mappings, the site folders' name rules, the state reports (to a mock
// deployment) and the delayed screenshot (on a fake clock).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "support/scoped_env.h"
#include "support/capture_sink.h"
#include "support/fake_clock.h"
#include "support/mock_deployment.h"
#include "support/recording_agent.h"
#include "support/temp_dir.h"
#include "util/value_text.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using std::chrono::seconds;
using testsupport::RecordingAgent;

// Endpoint that state reports are posted to; SetUp makes the mock answer it with 200 and "{}", and
// states() reads the requests back from it.
const char* kState = "/api/rav_ozev_ureruzo_dovuze";

class SessionOrchestration : public ::testing::Test {
 protected:
  void SetUp() override {
    mock.answer(kState, 200, "{}");
    // Debug level plus the capture sink let tests match whole log lines, DEBUG ones included.
    logger.set_level(logging::Level::Debug);
    logger.add_sink(capture);
  }

  // Builds a fresh RecordingAgent whose config points api_host and api_port at the mock;
  // with_scripts false leaves script_path out, so built-in scripts cannot be resolved. It resets
  // the screenshot count and clears captured logs, but not the mock's requests, which is why
  // several loops also call mock.clear().
  RecordingAgent& agent(const std::string& extra = "user_sso: true\n", bool with_scripts = true) {
    std::string text = "api_host: localhost\napi_port: " + std::to_string(mock.port()) + "\n" +
                       (with_scripts ? "script_path: " + scripts() + "\n" : "") + extra;
    recording = std::make_unique<RecordingAgent>(dir.write("config.yaml", text), "1.8", logger);
    screenshots_expected = 0;
    fs::create_directories(scripts());
    capture->clear();
    return *recording;
  }
  std::string scripts() const { return dir / "scripts"; }
  // Writes a script whose body is just true under scripts/<folder>/ and returns its full path,
  // which recorded runs are compared against.
  std::string site_script(const std::string& folder, const std::string& name) {
    return dir.write("scripts/" + folder + "/" + name, "true\n");
  }

  static Json start_details() {
    return Json{{"user_id", "u-1"},  {"username", "ann"}, {"vude_rero", "Ann A."},
                {"dude_zo", "s-1"},  {"jwt", "session-token"}};
  }
  static Json end_details() {
    return Json{{"user_id", "u-1"}, {"username", "ann"}, {"dude_zo", "s-1"}, {"jwt", "session-token"}};
  }

  // Runs a session start; when it reported "running" for a user, lets the screenshot delay
  // pass so that no thread outlives the test.
  void start(const Json& details) {
    // Counting states before the call lets a loop that never clears the mock still judge only this
    // start's report.
    const std::size_t before = states().size();
    recording->session_start(details);
    const auto after = states();
    const bool running = after.size() > before && after.back() == "running";
    auto name = details.find("username");
    // A delayed screenshot thread exists only after a running report for a truthy username;
    // waiting for one sleeper before advancing 20 seconds keeps the advance from landing before
    // that thread starts sleeping.
    if (running && name != details.end() && util::truthy(*name)) {
      ASSERT_TRUE(clock.wait_for_sleepers(1));
      clock.advance(seconds(20));
      // wait_for_screenshots takes a running total, which agent() resets to zero with each new
      // agent.
      ASSERT_TRUE(recording->wait_for_screenshots(++screenshots_expected));
    }
  }

  // The reported states in order ("running", "destroyed"), each checked for its session and token.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& r : mock.requests_to(kState)) {
      Json body = r.json();
      EXPECT_EQ(r.query_params()["token"], "session-token");
      EXPECT_EQ(body["dude_zo"], "s-1");
      // A body with a destroyed key counts as "destroyed" whatever else it holds; otherwise its
      // status field is taken.
      out.push_back(body.contains("destroyed") ? "destroyed" : body["status"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> script_paths() const {
    std::vector<std::string> out;
    // A run without a resolved path is listed as "None", so refused built-ins still appear in the
    // count.
    for (const auto& run : recording->scripts) out.push_back(run.path.value_or("None"));
    return out;
  }
  bool logged(const std::string& line) const { return capture->contains(line); }
  bool logged_starting(const std::string& prefix) const {
    for (const auto& line : capture->lines())
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

  testsupport::MockDeployment mock;
  // Points SSL_CERT_FILE at the mock's CA for the fixture's lifetime, so the agent's TLS
  // connections to the mock verify.
  testsupport::ScopedEnv ca_env{"SSL_CERT_FILE", mock.ca_file()};
  testsupport::FakeClock clock;
  // Members are destroyed in reverse order, so the agent in recording is gone before the clock
  // scope and the fake clock.
  util::ScopedClock clock_scope{clock};
  testsupport::TempDir dir;
  logging::Logger logger{"test"};
  std::shared_ptr<testsupport::CaptureSink> capture = std::make_shared<testsupport::CaptureSink>();
  std::unique_ptr<RecordingAgent> recording;
  std::size_t screenshots_expected = 0;
};

// --- Session start -----------------------------------------------------------------------------

TEST_F(SessionOrchestration, StartRunsItsStepsInOrderAndReportsRunning) {
  auto& a = agent();
  std::string site = site_script("session_start", "prepare.sh");
  Json details = start_details();
  details["create_local_account"] = true;
  details["persistent_profile"] = "s3";
  details["user_groups"] = Json::array({"staff"});
  details["file_mappings"] = {{"f2", {{"destination", "~/b"}}}, {"f1", {{"destination", "~/a"}}}};
  details["storage_mappings"] = {{"m1", {{"bucket", "Zo\u00eb"}}}};
  start(details);

  const std::string builtin = scripts() + "/builtin/";
  // Built-ins come first (account, then profile), then one file mapping call per entry, then
  // map_storage once per storage entry, and the site script last.
  EXPECT_EQ(a.calls, (std::vector<std::string>{
                         "script " + builtin + "create_local_account.sh",
                         "script " + builtin + "load_persistent_profile.sh", "file mapping",
                         "file mapping", "script " + builtin + "map_storage.sh", "script " + site}));
  // Mappings in the order received, for the session's user.
  ASSERT_EQ(a.mappings.size(), 2u);
  EXPECT_EQ(a.mappings[0].mapping["destination"], "~/b");
  EXPECT_EQ(a.mappings[1].username, "ann");

  // user_groups arrives as JSON text; api_url_prefix is "" and both remote-app flags are null
  // because the config and the details leave them out.
  Json start_set{{"user_id", "u-1"},     {"username", "ann"},      {"vude_rero", "Ann A."},
                 {"dude_zo", "s-1"},     {"jwt_token", "session-token"},
                 {"user_groups", R"(["staff"])"},                   {"api_host", "localhost"},
                 {"api_port", mock.port()}, {"api_url_prefix", ""}, {"is_remote_app", nullptr},
                 {"is_web_native", nullptr}};
  EXPECT_EQ(a.scripts[0].variables.dump(), start_set.dump());
  EXPECT_EQ(a.scripts[1].variables.dump(), start_set.dump());
  Json storage_set = start_set;
  storage_set["storage_mapping"] = R"({"m1": {"bucket": "Zo\u00eb"}})";
  EXPECT_EQ(a.scripts[2].variables.dump(), storage_set.dump());
  Json site_set = start_set;
  // Of all four sets, only the site script's carries _is_session_start.
  site_set["_is_session_start"] = true;
  EXPECT_EQ(a.scripts[3].variables.dump(), site_set.dump());

  EXPECT_EQ(states(), std::vector<std::string>{"running"});
  EXPECT_EQ(a.screenshots_taken(), std::vector<std::string>{"ann"});
}

TEST_F(SessionOrchestration, BuiltInScriptsFollowTheirConditions) {
  struct Case {
    Json create_local_account;  // discarded: absent
    Json persistent_profile;
    bool creates;
    bool loads;
  } cases[] = {
      {true, "s3", true, true},          {1, "S3", true, false},
      {"yes", " s3", true, false},       {false, Json::value_t::discarded, false, false},
      {0, nullptr, false, false},        {"", true, false, false},
      {Json::value_t::discarded, "s3", false, true},
  };
  // create_local_account counts when truthy (true, 1, "yes"), while persistent_profile loads only
  // on exactly "s3": "S3", " s3", null and true do not.
  for (const auto& c : cases) {
    agent();
    Json details = start_details();
    if (!c.create_local_account.is_discarded()) details["create_local_account"] = c.create_local_account;
    if (!c.persistent_profile.is_discarded()) details["persistent_profile"] = c.persistent_profile;
    start(details);
    auto paths = script_paths();
    auto ran = [&](const char* name) {
      return std::find(paths.begin(), paths.end(), scripts() + "/builtin/" + name) != paths.end();
    };
    EXPECT_EQ(ran("create_local_account.sh"), c.creates) << details.dump();
    EXPECT_EQ(ran("load_persistent_profile.sh"), c.loads) << details.dump();
    // Nothing else runs, because these details carry no mappings and no site script is written in
    // this test.
    EXPECT_EQ(paths.size(), std::size_t(c.creates) + std::size_t(c.loads));
  }
}

TEST_F(SessionOrchestration, WithoutUserSsoNoMappingIsTouched) {
  // With or without a username, user_sso false skips mappings and the storage script, and the log
  // names a missing user as None.
  for (bool with_user : {true, false}) {
    auto& a = agent("user_sso: false\n");
    mock.clear();
    Json details = start_details();
    if (!with_user) details.erase("username");
    details["file_mappings"] = {{"f1", {{"destination", "/tmp/x"}}}};
    details["storage_mappings"] = {{"m1", {{"bucket", "b"}}}};
    start(details);
    EXPECT_TRUE(a.mappings.empty());
    EXPECT_TRUE(a.scripts.empty());
    EXPECT_TRUE(logged(std::string("INFO Skipping file and storage mappings for ") +
                       (with_user ? "ann" : "None") + " (s-1 is not using multi-user sso.)"));
    EXPECT_EQ(states(), std::vector<std::string>{"running"});
  }
}

TEST_F(SessionOrchestration, WithoutScriptFolderBuiltInsAreRefusedAndTheSessionGoesOn) {
  auto& a = agent("user_sso: true\n", false);
  Json details = start_details();
  details["create_local_account"] = true;
  // create_local_account still reaches the runner with no path, so the run is recorded and the
  // start goes on to report running.
  start(details);
  ASSERT_EQ(a.scripts.size(), 1u);
  EXPECT_FALSE(a.scripts[0].path);  // the runner logs the missing script
  EXPECT_TRUE(logged("ERROR resolve_script() called before script_path is set"));
  EXPECT_EQ(states(), std::vector<std::string>{"running"});
}

TEST_F(SessionOrchestration, SiteFoldersRunTheEntriesTheirNameRulesAllow) {
  auto& a = agent();
  // The same entries go into both folders, and each folder applies its own name rules.
  for (const char* folder : {"session_start", "service_startup"}) {
    for (const char* name : {"a.sh", "a_tmp.sh", "b_tmp.sh.bak", "a_tmp.ps1", "notes.txt"})
      site_script(folder, name);
    fs::create_directories(scripts() + "/" + folder + "/sub.sh");
  }
  start(start_details());
  auto started = script_paths();
  std::sort(started.begin(), started.end());
  const std::string at = scripts() + "/session_start/";
  // No extension test here; a sub-folder reaches the runner, which refuses it.
  EXPECT_EQ(started, (std::vector<std::string>{at + "a.sh", at + "a_tmp.ps1", at + "notes.txt",
                                               at + "sub.sh"}));

  a.scripts.clear();
  // From the same set, session start skips a_tmp.sh and b_tmp.sh.bak yet runs a_tmp.ps1 and
  // notes.txt, while service startup runs only a.sh and the sub.sh folder.
  a.execute_startup_scripts();
  auto startup = script_paths();
  std::sort(startup.begin(), startup.end());
  EXPECT_EQ(startup, (std::vector<std::string>{scripts() + "/service_startup/a.sh",
                                               scripts() + "/service_startup/sub.sh"}));
  // Startup scripts receive service_startup_variables() rather than any session set.
  EXPECT_EQ(a.scripts[0].variables.dump(), a.service_startup_variables().dump());
}

TEST_F(SessionOrchestration, FailingSessionStartScriptAbortsTheStart) {
  auto& a = agent();
  for (const char* name : {"1.sh", "2.sh", "3.sh"}) site_script("session_start", name);
  // Whichever script the listing hands over second fails.
  int site_runs = 0;
  std::string failed;
  a.on_script = [&](const RecordingAgent::ScriptRun& run) {
    // Only site scripts run here since no built-in is requested, so the second call to the hook is
    // the second site script handed over.
    if (++site_runs == 2) {
      failed = *run.path;
      throw std::runtime_error("Startup script failed: " + failed);
    }
  };
  start(start_details());

  EXPECT_EQ(a.scripts.size(), 2u);  // the third never ran
  EXPECT_TRUE(logged("ERROR Startup script failed: " + failed + ". Aborting session."));
  // A failed start reports destroyed instead of running and schedules no screenshot, so no skip
  // warning appears either.
  EXPECT_EQ(states(), std::vector<std::string>{"destroyed"});
  EXPECT_FALSE(logged_starting("WARNING Skipping Screenshot"));
}

TEST_F(SessionOrchestration, ScreenshotFollowsTwentySecondsAfterRunning) {
  auto& a = agent();
  // Calls session_start directly rather than start(), so the test steps the fake clock itself.
  a.session_start(start_details());
  ASSERT_EQ(states(), std::vector<std::string>{"running"});
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // At 19 seconds no screenshot may exist yet; the one remaining second triggers it.
  clock.advance(seconds(19));
  EXPECT_TRUE(a.screenshots_taken().empty());
  clock.advance(seconds(1));
  ASSERT_TRUE(a.wait_for_screenshots(1));
  EXPECT_EQ(a.screenshots_taken(), std::vector<std::string>{"ann"});
}

TEST_F(SessionOrchestration, NoScreenshotWithoutAUserName) {
  struct Case {
    Json username;  // discarded: absent
    const char* line;
  } cases[] = {{Json::value_t::discarded, "WARNING Skipping Screenshot as username is None"},
               {nullptr, "WARNING Skipping Screenshot as username is None"},
               {"", "WARNING Skipping Screenshot as username is "}};
  for (const auto& c : cases) {
    auto& a = agent();
    mock.clear();
    Json details = start_details();
    if (c.username.is_discarded()) details.erase("username");
    else details["username"] = c.username;
    start(details);
    EXPECT_TRUE(logged(c.line)) << details.dump();
    EXPECT_EQ(states(), std::vector<std::string>{"running"});
    // Advancing well past the 20-second delay shows that no screenshot was scheduled for a
    // missing, null or empty name.
    clock.advance(seconds(60));
    EXPECT_TRUE(a.screenshots_taken().empty());
  }
}

// --- Details that cannot be processed -------------------------------------------------------

TEST_F(SessionOrchestration, UnusableDetailsAreLoggedAndReportedWhenPossible) {
  struct Case {
    bool at_start;
    const char* key;
    Json value;  // discarded: the key is removed
    const char* error;
    bool reported;
  } cases[] = {
      {true, "username", 42, "ERROR Session details key 'username' must be text or null", true},
      {false, "file_mappings", Json::array({1}), "ERROR Session details key 'file_mappings' must be a map", true},
      {true, "vude_rero", Json::value_t::discarded, "ERROR Session details are missing 'vude_rero'", true},
      {false, "user_id", Json::value_t::discarded, "ERROR Session details are missing 'user_id'", true},
      {true, "dude_zo", Json::value_t::discarded, "ERROR Session details are missing 'dude_zo'", false},
      {false, "jwt", 5, "ERROR Session details key 'jwt' must be text", false},
  };
  for (const auto& c : cases) {
    auto& a = agent("user_sso: true\nmulti_user: false\n");
    mock.clear();
    site_script(c.at_start ? "session_start" : "session_end", "site.sh");
    Json details = c.at_start ? start_details() : end_details();
    // create_local_account and a site script are set up so that any step that ran would appear in
    // calls.
    details["create_local_account"] = true;
    if (c.value.is_discarded()) details.erase(c.key);
    else details[c.key] = c.value;

    // session_start and session_end catch the refusal and log it; destroyed is reported only when
    // dude_zo and jwt were both usable.
    if (c.at_start) a.session_start(details);
    else a.session_end(details);
    EXPECT_TRUE(logged(c.error)) << ::testing::PrintToString(capture->lines());
    EXPECT_EQ(states(), c.reported ? std::vector<std::string>{"destroyed"} : std::vector<std::string>{})
        << c.error;
    EXPECT_TRUE(a.calls.empty()) << c.error;  // nothing ran
  }
}

// --- Session end -------------------------------------------------------------------------------

TEST_F(SessionOrchestration, EndRunsItsStepsInOrderAndReportsDestroyed) {
  auto& a = agent("user_sso: true\nmulti_user: false\n");
  // profile_dir and system_session_id are what the recording agent supplies as the user's home and
  // session id; the 7 comes back as ts_session_id.
  a.profile_dir = dir / "home/ann";
  a.system_session_id = 7;
  std::string mapped = dir.write("home/ann/mapped.txt", "x");
  std::string site = site_script("session_end", "goodbye.sh");
  Json details = end_details();
  details["persistent_profile"] = "s3";
  details["is_web_native"] = true;
  details["file_mappings"] = {{"f1", {{"destination", mapped}}}};
  details["storage_mappings"] = {{"m2", {{"bucket", "b"}}}, {"m1", {{"bucket", "a"}}}};
  a.session_end(details);

  // The mapped file lies inside profile_dir, so it is deleted and the deletion logged at DEBUG.
  EXPECT_FALSE(fs::exists(mapped));
  EXPECT_TRUE(logged("DEBUG File removed: " + mapped));
  const std::string builtin = scripts() + "/builtin/";
  // unmap_storage runs once per storage entry in received order (m2, then m1), followed by the
  // profile save, the site script, and the logoff last.
  EXPECT_EQ(a.calls, (std::vector<std::string>{"script " + builtin + "unmap_storage.sh",
                                               "script " + builtin + "unmap_storage.sh",
                                               "script " + builtin + "save_persistent_profile.sh",
                                               "script " + site, "logoff"}));
  Json end_set{{"user_id", "u-1"},          {"username", "ann"},
               {"dude_zo", "s-1"},          {"jwt_token", "session-token"},
               {"api_host", "localhost"},   {"api_port", mock.port()},
               {"api_url_prefix", ""},      {"is_remote_app", nullptr},
               {"is_web_native", true},     {"auto_logout_user", true},
               {"ts_session_id", 7}};
  Json unmap = end_set;
  // The first unmap carries m2 because m2 was sent first.
  unmap["storage_mapping"] = R"({"m2": {"bucket": "b"}})";
  EXPECT_EQ(a.scripts[0].variables.dump(), unmap.dump());
  EXPECT_EQ(a.scripts[2].variables.dump(), end_set.dump());
  // Unlike at start, the site script gets the plain end set with no extra flag.
  EXPECT_EQ(a.scripts[3].variables.dump(), end_set.dump());
  ASSERT_EQ(a.logoffs.size(), 1u);
  EXPECT_EQ(a.logoffs[0].dude_zo, "s-1");
  EXPECT_EQ(a.logoffs[0].username, "ann");
  EXPECT_EQ(states(), std::vector<std::string>{"destroyed"});
}

TEST_F(SessionOrchestration, MappedFilesOutsideTheHomeStayOnMultiUserHosts) {
  for (bool multi_user : {true, false}) {
    auto& a = agent(std::string("user_sso: true\nmulti_user: ") + (multi_user ? "true" : "false") + "\n");
    a.profile_dir = dir / "home/ann";
    std::string inside = dir.write("home/ann/in.txt", "x");
    std::string prefixed = dir.write("home/anna/in.txt", "x");  // a text prefix of the home counts
    std::string outside = dir.write("srv/out.txt", "x");
    fs::create_directories(dir / "home/ann/folder");
    Json details = end_details();
    details["file_mappings"] = {{"a", {{"destination", inside}}},
                                {"b", {{"destination", prefixed}}},
                                {"c", {{"destination", outside}}},
                                {"d", {{"destination", dir / "home/ann/folder"}}},
                                {"e", {{"destination", dir / "home/ann/missing.txt"}}}};
    a.session_end(details);
    EXPECT_FALSE(fs::exists(inside));
    EXPECT_FALSE(fs::exists(prefixed));
    // Only on multi-user hosts does a path outside the home survive, with a DEBUG line naming it;
    // on single-user hosts it is deleted too.
    EXPECT_EQ(fs::exists(outside), multi_user);
    EXPECT_EQ(logged("DEBUG Skipping deletion of " + outside + ", from file mapping."), multi_user);
    // Folders and missing paths are left in place without any ERROR being logged.
    EXPECT_TRUE(fs::is_directory(dir / "home/ann/folder"));
    EXPECT_FALSE(logged_starting("ERROR"));
  }
}

TEST_F(SessionOrchestration, MappingCleanupNeedsAUserAndTheirHome) {
  std::string mapped = dir.write("home/ann/in.txt", "x");
  Json details = end_details();
  details["file_mappings"] = {{"a", {{"destination", mapped}}}};
  details["auto_logout_user"] = false;

  agent("user_sso: true\n");  // no home known
  recording->session_end(details);
  EXPECT_TRUE(logged("WARNING Skipping file mapping cleanup: could not determine home path"));

  // An empty and a null username both count as missing for the cleanup.
  for (Json name : {Json(""), Json(nullptr)}) {
    agent("user_sso: true\n").profile_dir = dir / "home/ann";
    details["username"] = name;
    recording->session_end(details);
    EXPECT_TRUE(logged("INFO Skipping file mapping cleanup: missing username"));
  }

  // With user_sso false, the cleanup is skipped without either skip message.
  agent("user_sso: false\n").profile_dir = dir / "home/ann";
  details["username"] = "ann";
  recording->session_end(details);
  EXPECT_FALSE(logged_starting("INFO Skipping file mapping"));
  EXPECT_FALSE(logged_starting("WARNING Skipping file mapping"));

  // None of the four ends deleted the file, yet each of them reported destroyed.
  EXPECT_TRUE(fs::exists(mapped));
  EXPECT_EQ(states(), std::vector<std::string>(4, "destroyed"));
}

TEST_F(SessionOrchestration, AutoLogoutAndRemoteAppDecideScriptsAndLogoff) {
  struct Case {
    Json auto_logout_user;  // discarded: absent
    Json is_remote_app;
    bool scripts_run;
    bool logs_off;
  } cases[] = {
      {Json::value_t::discarded, Json::value_t::discarded, true, true},
      {true, false, true, true},
      {false, true, false, true},
      {false, false, false, false},
      {0, nullptr, false, false},
  };
  // Scripts run only when auto_logout_user is absent or true; logoff also happens when
  // is_remote_app is true, even with auto_logout_user false, and 0 and null act like false.
  for (const auto& c : cases) {
    auto& a = agent();
    mock.clear();
    std::string site = site_script("session_end", "bye.sh");
    Json details = end_details();
    if (!c.auto_logout_user.is_discarded()) details["auto_logout_user"] = c.auto_logout_user;
    if (!c.is_remote_app.is_discarded()) details["is_remote_app"] = c.is_remote_app;
    a.session_end(details);
    EXPECT_EQ(a.scripts.size(), c.scripts_run ? 1u : 0u) << details.dump();
    EXPECT_EQ(a.logoffs.size(), c.logs_off ? 1u : 0u) << details.dump();
    EXPECT_EQ(states(), std::vector<std::string>{"destroyed"});
  }

  auto& a = agent();
  Json nameless = end_details();
  nameless.erase("username");
  // A missing username skips the logoff and leaves a DEBUG note instead.
  a.session_end(nameless);
  EXPECT_TRUE(a.logoffs.empty());
  EXPECT_TRUE(logged("DEBUG Skipping logoff_user_session because username is missing."));
}

TEST_F(SessionOrchestration, EndGoesOnPastAFailedCleanupAndAFailedLogoff) {
  auto& a = agent("user_sso: true\nmulti_user: false\n");
  a.profile_dir = dir / "home/ann";
  // on_logoff throws, to show that the end still reports destroyed after a failed logoff.
  a.on_logoff = [] { throw std::runtime_error("the session would not end"); };
  std::string second = dir.write("home/ann/second.txt", "x");
  Json details = end_details();
  // The broken entry has no destination; its failure is logged and the next entry is still
  // removed.
  details["file_mappings"] = {{"broken", {{"source", "no destination"}}},
                              {"fine", {{"destination", second}}}};
  details["storage_mappings"] = {{"m1", {{"bucket", "b"}}}};
  a.session_end(details);

  EXPECT_TRUE(logged_starting("ERROR Failed to clean up file mapping broken for user (ann)"));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(a.scripts.size(), 1u);  // unmap_storage still ran
  EXPECT_TRUE(logged_starting("ERROR Failed to log off user (ann) of session (s-1)"));
  EXPECT_EQ(states(), std::vector<std::string>{"destroyed"});
}

}  // namespace
