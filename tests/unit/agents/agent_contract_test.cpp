// The behaviours every platform agent owes the rest of the agent, as one suite typed over the
// agent class. Each agent type brings a host (ContractHost) that builds the agent on a
// temporary configuration and knows its script names and a script that leaves a mark; the
// tests themselves are the same for every platform. State reports go to a mock deployment,
// waits run on a fake clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agents/linux/linux_agent.h"
#include "support/scoped_env.h"
#include "support/capture_sink.h"
#include "support/fake_clock.h"
#include "support/mock_deployment.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using std::chrono::seconds;

// The mock path that session state reports go to: SetUp answers it with 200, and states() reads
// what was posted there.
const char* kState = "/api/rav_ozev_ureruzo_dovuze";

// The platform agent with its screenshots observed: the call still reaches the platform.
template <class Agent>
class Observed : public Agent {
 public:
  template <class... Args>
  explicit Observed(Args&&... args) : Agent(std::forward<Args>(args)...) {}

  // The platform's screenshot runs first and outside the lock; only the record and the wake-up are
  // guarded.
  std::optional<std::string> screenshot(const std::string& username) override {
    auto taken = Agent::screenshot(username);
    std::lock_guard lock(mutex_);
    users_.push_back(username);
    changed_.notify_all();  // under the lock: the test may destroy the agent once it sees it
    return taken;
  }
  // Waits on real time, not the fake clock, for up to 10 seconds; returns false if fewer than
  // `count` screenshots were taken by then.
  bool wait_for_screenshots(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, seconds(10), [&] { return users_.size() >= count; });
  }
  // Returns a copy taken under the lock, so the caller's vector does not change while the
  // screenshot thread records more.
  std::vector<std::string> screenshot_users() {
    std::lock_guard lock(mutex_);
    return users_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> users_;
};

// Specialised per platform agent; a specialisation supplies kExtension,
// kFailedSessionStartScriptAborts and the helpers the tests call.
template <class Agent>
struct ContractHost;

template <>
struct ContractHost<agents::LinuxAgent> {
  static constexpr const char* kExtension = ".sh";
  // True for Linux: a failing session_start script makes the agent report the session destroyed
  // and stop the start.
  static constexpr bool kFailedSessionStartScriptAborts = true;

  explicit ContractHost(const testsupport::TempDir& dir) : dir_(dir) {}

  std::unique_ptr<Observed<agents::LinuxAgent>> make_agent(const std::string& config_file,
                                                           logging::Logger& logger) const {
    // Version "1.8", and the opt, certs and home folders all sit under the test's temporary
    // folder.
    return std::make_unique<Observed<agents::LinuxAgent>>(
        config_file, "1.8", logger,
        agents::LinuxPaths{dir_ / "opt", dir_ / "certs", dir_ / "home"});
  }
  // The path of a script as the agent names it.
  std::string script(const std::string& folder, const std::string& name) const {
    return dir_ / ("scripts/" + folder + "/" + name);
  }
  // A script that appends its own name to the marks file and ends with `exit_code`.
  std::string write_marking_script(const std::string& folder, const std::string& name,
                                   int exit_code) const {
    // With folder "session_start" and name "one.sh", the script holds echo 'one.sh' >>
    // '<dir>/marks.txt' and then exit 0, so marks() lists scripts in the order they ran.
    return dir_.write("scripts/" + folder + "/" + name,
                      "echo '" + name + "' >> '" + marks_file() + "'\nexit " +
                          std::to_string(exit_code) + "\n");
  }
  std::vector<std::string> marks() const {
    std::vector<std::string> out;
    // Before any script runs, the marks file does not exist; the stream then fails and the list is
    // empty.
    std::ifstream in(marks_file());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // A path where tests may place files and folders.
  std::string place(const std::string& name) const { return dir_ / ("data/" + name); }
  void create_file(const std::string& path) const {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }
  void create_folder(const std::string& path) const { fs::create_directories(path); }
  bool exists(const std::string& path) const { return fs::exists(path); }

 private:
  std::string marks_file() const { return dir_ / "marks.txt"; }
  // Held by reference: the fixture declares dir before host, so the folder outlives the host.
  const testsupport::TempDir& dir_;
};

template <class Agent>
class AgentContract : public ::testing::Test {
 protected:
  using Host = ContractHost<Agent>;

  void SetUp() override {
    // Every state report gets 200 unless a test answers the path otherwise.
    mock.answer(kState, 200, "{}");
    logger.set_level(logging::Level::Debug);
    logger.add_sink(capture);
  }

  // Builds a fresh agent on each call. The assignment destroys the previous agent, so a reference
  // from an earlier call must not be used afterwards. For mock port 5000 the config starts with
  // "api_host: localhost" and "api_port: 5000". with_scripts false leaves script_path unset. The
  // log lines from construction are cleared, so tests see only what they cause.
  Observed<Agent>& agent(const std::string& extra = "", bool with_scripts = true) {
    std::string text = "api_host: localhost\napi_port: " + std::to_string(mock.port()) + "\n" +
                       (with_scripts ? "script_path: " + (dir / "scripts") + "\n" : "") + extra;
    agent_ = host.make_agent(dir.write("config.yaml", text), logger);
    capture->clear();
    return *agent_;
  }

  std::vector<std::string> states() const {
    std::vector<std::string> out;
    // A destroyed report carries a destroyed key and no status, so each body maps either to
    // "destroyed" or to its status text.
    for (const auto& r : mock.requests_to(kState)) {
      Json body = r.json();
      out.push_back(body.contains("destroyed") ? "destroyed" : body["status"].get<std::string>());
    }
    return out;
  }
  bool logged(const std::string& line) const { return capture->contains(line); }

  // A user name no host account has: scripts run with the service's rights.
  static constexpr const char* kUser = "dzcontractnobody";
  static Json start_details() {
    return Json{{"user_id", "u-1"}, {"username", kUser}, {"vude_rero", "Ann"},
                {"dude_zo", "s-1"}, {"jwt", "session-token"}};
  }
  static Json end_details() {
    return Json{{"user_id", "u-1"}, {"dude_zo", "s-1"}, {"jwt", "session-token"}};
  }

  // Declaration order matters. ca_env reads mock.ca_file(), and clock_scope installs clock.
  // agent_, declared last, is destroyed first, before the logger, sink, folder, clock and mock it
  // was built with.
  testsupport::MockDeployment mock;
  testsupport::ScopedEnv ca_env{"SSL_CERT_FILE", mock.ca_file()};
  testsupport::FakeClock clock;
  util::ScopedClock clock_scope{clock};
  testsupport::TempDir dir;
  Host host{dir};
  logging::Logger logger{"test"};
  std::shared_ptr<testsupport::CaptureSink> capture = std::make_shared<testsupport::CaptureSink>();
  std::unique_ptr<Observed<Agent>> agent_;

 private:
};

using PlatformAgents = ::testing::Types<agents::LinuxAgent>;
TYPED_TEST_SUITE(AgentContract, PlatformAgents);

// Built-in names ending in ".ps1" resolve to the platform's extension, and ".." in the folder list
// is resolved, so both calls give scripts/builtin/create_local_account.sh.
TYPED_TEST(AgentContract, ResolveScriptNamesBuiltInsInThePlatformsForm) {
  auto& a = this->agent();
  const std::string expected =
      this->host.script("builtin", std::string("create_local_account") + TestFixture::Host::kExtension);
  EXPECT_EQ(a.resolve_script({"builtin"}, "create_local_account.ps1"), expected);
  EXPECT_EQ(a.resolve_script({"other", "..", "builtin"}, "create_local_account.ps1"), expected);

  auto& without = this->agent("", false);
  EXPECT_EQ(without.resolve_script({"builtin"}, "map_storage.ps1"), std::nullopt);
  EXPECT_TRUE(this->logged("ERROR resolve_script() called before script_path is set"));

  without.apply_policy();  // does nothing, and says nothing
  // The one line is the resolve_script error: agent() cleared the log, and apply_policy adds
  // nothing.
  EXPECT_EQ(this->capture->lines().size(), 1u);
}

TYPED_TEST(AgentContract, CleanFileMappingRemovesOnlyARegularFile) {
  auto& a = this->agent();
  const std::string file = this->host.place("mapped.txt");
  const std::string folder = this->host.place("folder");
  this->host.create_file(file);
  this->host.create_folder(folder);

  // Only a regular file is removed and logged. A folder or a missing path is left alone with no
  // log line, and a mapping with no destination throws.
  a.clean_file_mapping(Json{{"destination", file}}, std::nullopt);
  EXPECT_FALSE(this->host.exists(file));
  EXPECT_TRUE(this->logged("DEBUG File removed: " + file));

  this->capture->clear();
  a.clean_file_mapping(Json{{"destination", folder}}, std::nullopt);
  a.clean_file_mapping(Json{{"destination", this->host.place("missing.txt")}}, std::nullopt);
  EXPECT_TRUE(this->host.exists(folder));
  EXPECT_TRUE(this->capture->lines().empty());

  EXPECT_THROW(a.clean_file_mapping(Json{{"source", "x"}}, std::nullopt), std::invalid_argument);
}

TYPED_TEST(AgentContract, DelayedScreenshotWaitsOnTheClock) {
  auto& a = this->agent();
  std::thread waiting([&] { a.delayed_screenshot("ann", seconds(20)); });
  // An advance made before the thread sleeps would be lost, so the test first waits until the
  // thread is asleep on the fake clock. 19 s leaves it asleep; the 20th second wakes it, and
  // join() waits for its screenshot.
  ASSERT_TRUE(this->clock.wait_for_sleepers(1));
  this->clock.advance(seconds(19));
  EXPECT_TRUE(a.screenshot_users().empty());
  this->clock.advance(seconds(1));
  waiting.join();
  EXPECT_EQ(a.screenshot_users(), std::vector<std::string>{"ann"});
}

TYPED_TEST(AgentContract, SessionStartRunsSiteScriptsReportsRunningAndTakesAScreenshotLater) {
  auto& a = this->agent();
  const std::string ext = TestFixture::Host::kExtension;
  this->host.write_marking_script("session_start", "one" + ext, 0);
  this->host.write_marking_script("session_start", "two_tmp" + ext, 0);
  // A failing built-in script is logged and the session goes on.
  this->host.write_marking_script("builtin", "create_local_account" + ext, 3);
  Json details = this->start_details();
  details["create_local_account"] = true;

  a.session_start(details);
  // The built-in runs first, and its exit status 3 does not stop the site script one.sh.
  // two_tmp.sh is skipped for its _tmp suffix.
  EXPECT_EQ(this->host.marks(), (std::vector<std::string>{"create_local_account" + ext, "one" + ext}));
  EXPECT_EQ(this->states(), std::vector<std::string>{"running"});

  // The screenshot thread sleeps 20 s on the fake clock and runs on another thread, so the test
  // waits for the screenshot before reading the users.
  ASSERT_TRUE(this->clock.wait_for_sleepers(1));
  this->clock.advance(seconds(20));
  ASSERT_TRUE(a.wait_for_screenshots(1));
  EXPECT_EQ(a.screenshot_users(), std::vector<std::string>{this->kUser});
}

TYPED_TEST(AgentContract, FailingSessionStartScriptEndsTheStartWhereThePlatformAborts) {
  auto& a = this->agent();
  const std::string script =
      this->host.write_marking_script("session_start", std::string("fails") + TestFixture::Host::kExtension, 1);
  Json details = this->start_details();
  details.erase("username");  // no screenshot thread either way

  a.session_start(details);
  // Exactly one mark: the failing script ran once, and no script ran after it.
  EXPECT_EQ(this->host.marks().size(), 1u);
  if (TestFixture::Host::kFailedSessionStartScriptAborts) {
    EXPECT_EQ(this->states(), std::vector<std::string>{"destroyed"});
    EXPECT_TRUE(this->logged("ERROR Startup script failed: " + script + ". Aborting session."));
  } else {
    EXPECT_EQ(this->states(), std::vector<std::string>{"running"});
  }
}

TYPED_TEST(AgentContract, SessionEndRunsSiteScriptsAndReportsDestroyed) {
  auto& a = this->agent();
  const std::string ext = TestFixture::Host::kExtension;
  this->host.write_marking_script("session_end", "bye" + ext, 1);  // failures do not stop the end
  this->host.write_marking_script("session_end", "bye_tmp" + ext, 0);

  a.session_end(this->end_details());
  // bye.sh ran despite exit 1 and bye_tmp.sh was skipped; end_details has no username, so no
  // logoff is attempted.
  EXPECT_EQ(this->host.marks(), std::vector<std::string>{"bye" + ext});
  EXPECT_TRUE(this->logged("DEBUG Skipping logoff_user_session because username is missing."));
  EXPECT_EQ(this->states(), std::vector<std::string>{"destroyed"});
}

TYPED_TEST(AgentContract, UnusableDetailsRunNothingAndReportDestroyed) {
  auto& a = this->agent();
  this->host.write_marking_script("session_start", std::string("one") + TestFixture::Host::kExtension, 0);
  this->host.write_marking_script("session_end", std::string("bye") + TestFixture::Host::kExtension, 0);
  Json start = this->start_details();
  // A number where text or null is allowed, and an array where a map is needed, each make the call
  // run no script and still report destroyed.
  start["username"] = 42;
  a.session_start(start);
  Json end = this->end_details();
  end["storage_mappings"] = Json::array();
  a.session_end(end);

  EXPECT_TRUE(this->host.marks().empty());
  EXPECT_TRUE(this->logged("ERROR Session details key 'username' must be text or null"));
  EXPECT_TRUE(this->logged("ERROR Session details key 'storage_mappings' must be a map"));
  EXPECT_EQ(this->states(), (std::vector<std::string>{"destroyed", "destroyed"}));
}

TYPED_TEST(AgentContract, ServiceStartupRunsOnlyThePlatformsScripts) {
  auto& a = this->agent();
  const std::string ext = TestFixture::Host::kExtension;
  // start_tmp.sh is skipped as in session start, and notes.txt and other.ps1.bak are ignored,
  // leaving only start.sh to run.
  for (const std::string& name : {"start" + ext, "start_tmp" + ext, std::string("notes.txt"),
                                 std::string("other.ps1.bak")})
    this->host.write_marking_script("service_startup", name, 0);
  a.execute_startup_scripts();
  EXPECT_EQ(this->host.marks(), std::vector<std::string>{"start" + ext});
}

}  // namespace
