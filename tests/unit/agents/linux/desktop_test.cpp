// The user's X desktop for real: a test user and its processes, `ps`, an XRDP runtime folder,
// Xvfb running as the user under the name Xorg, real scrot and xrandr, the watermark overlay,
// and stand-in watermark programs where only the launch and its watching are under test.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "image/png_codec.h"
#include "linux_agent_fixture.h"
#include "platform/child_process.h"
#include "support/fake_clock.h"
#include "support/mock_deployment.h"
#include "support/x_server.h"
#include "util/clock.h"

namespace linux_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const char* kState = "/api/rav_ozev_ureruzo_dovuze";

// Processes started for the test, ended with it.
class Processes {
 public:
  ~Processes() {
    for (auto& child : children_) child->terminate();
  }
  std::shared_ptr<platform::ChildProcess> start(const platform::UserInfo& user,
                                                std::vector<std::string> argv,
                                                std::vector<std::string> env = {}) {
    if (user.uid != 0)
      argv.insert(argv.begin(), {"setpriv", "--reuid=" + std::to_string(user.uid),
                                 "--regid=" + std::to_string(user.gid), "--init-groups", "--"});
    platform::ProcessOptions quiet;
    quiet.discard_stdout = quiet.discard_stderr = quiet.stdin_null = true;
    quiet.env_extra = std::move(env);
    children_.push_back(platform::ChildProcess::start(argv, quiet));
    return children_.back();
  }

 private:
  std::vector<std::shared_ptr<platform::ChildProcess>> children_;
};

// Waits in real time, up to 20 s, until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class LinuxDesktopRoot : public LinuxAgentTest {
 protected:
  void SetUp() override {
    if (!is_root()) GTEST_SKIP() << "needs root (a test user and its processes)";
    // The user reaches its runtime folder and the overlay program below the test folder.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    user_ = std::make_unique<TestUser>();
  }
  void TearDown() override {
    // Every sleeper on the fake clock (watermark monitors, delayed screenshots) runs out before
    // the agent and the clock go.
    for (int i = 0; i < 70; ++i) clock_.advance(1s);
    agent_.reset();
  }

  agents::LinuxAgent& desktop(const std::string& extra_config = "") {
    if (!agent_) {
      std::string config =
          dir_.write("config.yaml", "script_path: " + scripts() + "\n" + extra_config);
      agent_ = std::make_unique<agents::LinuxAgent>(
          config, "1.8", logger_,
          agents::LinuxPaths{dir_ / "opt", dir_ / "certs", "/home", dir_ / "run"});
      sink_->clear();
    }
    return *agent_;
  }
  const std::string& name() const { return user_->name(); }
  std::string xrdp_dir() const {
    return dir_ / ("run/" + std::to_string(user_->info().uid) + "/xrdp");
  }
  std::string ps() const { return platform::run({"ps", "-u", name(), "-o", "pid,args"}).out; }
  // A process of the user whose command line reads `command_line` followed by "600".
  void user_process(const std::string& command_line) {
    processes_.start(user_->info(), {"bash", "-c", "exec -a '" + command_line + "' sleep 600"});
    ASSERT_TRUE(eventually([&] { return ps().find(command_line) != std::string::npos; })) << ps();
  }
  // Moves the fake clock a second at a time until `done` holds (true) or 20 real seconds pass.
  bool drive(const std::function<bool()>& done) {
    return eventually([&] {
      if (done()) return true;
      clock_.advance(1s);
      return false;
    });
  }

  testsupport::FakeClock clock_;
  util::ScopedClock scoped_clock_{clock_};
  std::unique_ptr<TestUser> user_;
  Processes processes_;  // ended before the user is removed
};

TEST_F(LinuxDesktopRoot, FindsTheDisplayFromXorgLinesAndXrdpEntries) {
  auto& agent = desktop();
  for (const char* entry : {"X9", "X10"})
    dir_.write(fmt::format("run/{}/xrdp/{}", user_->info().uid, entry), "");

  // Without processes ps fails, and the XRDP entries are not used either.
  EXPECT_EQ(agent.get_display_from_process(name()), std::nullopt);
  EXPECT_TRUE(logged(
      fmt::format("WARNING Failed to detect XRDP display: ps -u {} exited with status 1", name())))
      << ::testing::PrintToString(lines());

  user_process("bash-helper");
  EXPECT_EQ(agent.get_display_from_process(name()), ":10");  // 10 beats 9 as a number

  dir_.write(fmt::format("run/{}/xrdp/X11", user_->info().uid), "");
  user_process("Xorg :12 -auth .Xauthority");
  EXPECT_EQ(agent.get_display_from_process(name()), ":12");  // an Xorg line wins

  sink_->clear();
  EXPECT_EQ(agent.get_display_from_process("dznosuchuser"), std::nullopt);
  EXPECT_EQ(agent.get_user_xauthority("dznosuchuser"), std::nullopt);
  EXPECT_TRUE(
      logged("WARNING Failed to detect XRDP display: getpwnam(): name not found: 'dznosuchuser'"));
  EXPECT_TRUE(
      logged("WARNING Failed to detect Xauthority: getpwnam(): name not found: 'dznosuchuser'"));
}

TEST_F(LinuxDesktopRoot, XrdpAuthorityFileWinsOverTheHomeOne) {
  auto& agent = desktop();
  EXPECT_EQ(agent.get_user_xauthority(name()), std::nullopt);
  const std::string home_file = user_->home() + "/.Xauthority";
  std::ofstream(home_file).put('\n');
  EXPECT_EQ(agent.get_user_xauthority(name()), home_file);
  const std::string xrdp_file =
      dir_.write(fmt::format("run/{}/xrdp/.Xauthority", user_->info().uid), "");
  EXPECT_EQ(agent.get_user_xauthority(name()), xrdp_file);
}

class LinuxDesktopRootX11 : public LinuxDesktopRoot {
 protected:
  void SetUp() override {
    LinuxDesktopRoot::SetUp();
    if (IsSkipped()) return;
    if (auto why = testsupport::x11_unavailable()) GTEST_SKIP() << *why;
    x_ = std::make_unique<testsupport::XServer>(user_->info(), xrdp_dir() + "/.Xauthority");
    ASSERT_TRUE(eventually([&] { return ps().find("Xorg " + x_->display()) != std::string::npos; }))
        << ps();
  }
  void TearDown() override {
    LinuxDesktopRoot::TearDown();
    x_.reset();
  }
  image::Image capture_as_root() {
    const std::string file = dir_ / "root-capture.png";
    x_->run_client({"scrot", "-o", file});
    return image::decode_png(testsupport::read_file(file));
  }
  static int red_pixels(const image::Image& picture) {
    int count = 0;
    for (std::size_t i = 0; i + 2 < picture.pixels.size(); i += picture.channels)
      if (picture.pixels[i] > 200 && picture.pixels[i + 1] < 60 && picture.pixels[i + 2] < 60)
        ++count;
    return count;
  }

  std::unique_ptr<testsupport::XServer> x_;
};

TEST_F(LinuxDesktopRootX11, CapturesTheDesktopAsTheUserAndReadsItsMonitors) {
  auto& agent = desktop();
  EXPECT_EQ(agent.get_display_from_process(name()), x_->display());

  auto shot = std::async(std::launch::async, [&] { return agent.screenshot(name()); });
  ASSERT_TRUE(clock_.wait_for_sleepers(1))
      << ::testing::PrintToString(lines());  // the pause before the capture
  clock_.advance(10s);
  const std::string path = "/home/" + name() + "/dore_vureverazo.png";
  ASSERT_EQ(shot.get(), path) << ::testing::PrintToString(lines());
  EXPECT_TRUE(logged(fmt::format("INFO Saving screenshot for \"{}\" at \"{}\"", name(), path)));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_->info().uid);  // written as the user
  const image::Image picture = image::decode_png(testsupport::read_file(path));
  EXPECT_EQ(picture.width, 1920);
  EXPECT_EQ(picture.height, 1080);

  EXPECT_DOUBLE_EQ(agent.get_aspect_ratio(name()), 1080.0 / 1920.0);
  {
    Processes fixture;
    fixture.start({}, {DEZU_SECOND_MONITOR_BINARY}, x_->client_env());
    ASSERT_TRUE(eventually([&] {
      return x_->run_client({"xrandr", "--listmonitors"}).starts_with("Monitors: 2");
    }));
    try {
      agent.get_aspect_ratio(name());
      ADD_FAILURE() << "two monitors gave an aspect ratio";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "The display reports 2 monitors; the aspect ratio needs exactly one");
    }
  }

  // Without scrot, gnome-screenshot (a stand-in that captures with scrot) writes into a folder of
  // the user's, which is gone afterwards.
  {
    fs::create_directories(dir_ / "bin");
    // The tools the agent itself starts stay reachable.
    for (std::string tool : {"ps", "setpriv"}) {
      std::string found = platform::run({"sh", "-c", "command -v " + tool}).out;
      fs::create_symlink(found.substr(0, found.find('\n')), dir_ / ("bin/" + tool));
    }
    const std::string stand_in =
        dir_.write("bin/gnome-screenshot",
                   "#!/bin/sh\n[ \"$1\" = -f ] && exec /usr/bin/scrot -o \"$2\"\nexit 9\n");
    ::chmod(stand_in.c_str(), 0755);
    ScopedEnv search_path{"PATH", dir_ / "bin"};
    fs::remove(path);
    auto gnome = std::async(std::launch::async, [&] { return agent.screenshot(name()); });
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(10s);
    EXPECT_EQ(gnome.get(), path) << ::testing::PrintToString(lines());
    EXPECT_EQ(image::decode_png(testsupport::read_file(path)).width, 1920);
    bool left_over = false;
    for (const auto& entry : fs::directory_iterator("/tmp"))
      left_over = left_over || entry.path().filename().string().starts_with("dezu-screenshot-");
    EXPECT_FALSE(left_over);
  }

  // A link the user put in the file's place is not followed: its target stays as it was.
  const std::string secret = dir_.write("secret", "keep");
  fs::remove(path);
  fs::create_symlink(secret, path);
  sink_->clear();
  auto refused = std::async(std::launch::async, [&] { return agent.screenshot(name()); });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(10s);
  EXPECT_EQ(refused.get(), std::nullopt);
  EXPECT_EQ(testsupport::read_file(secret), "keep");
  EXPECT_EQ(
      lines_starting(fmt::format("WARNING Failed to save screenshot for \"{}\": ", name())).size(),
      1u)
      << ::testing::PrintToString(lines());
}

TEST_F(LinuxDesktopRootX11, OverlayShowsOnTheUsersDesktopUntilRemoved) {
  fs::create_directories(dir_ / "opt");
  fs::copy_file(DEZU_WATERMARK_BINARY, dir_ / "opt/watermark");
  auto& agent = desktop();
  ASSERT_EQ(red_pixels(capture_as_root()), 0);

  const auto arguments = agents::watermark_arguments(
      {{"text", "Internal use"}, {"font-size", 48}, {"tint", "255,0,0,255"}, {"opacity", 1}});
  bool failed = false;
  auto launch = std::async(std::launch::async, [&] {
    agent.launch_watermark_application_as_user(name(), arguments, 60s, 10s, [&] { failed = true; });
  });
  ASSERT_TRUE(drive([&] { return launch.wait_for(0s) == std::future_status::ready; }));
  auto child = agent.active_watermarks().find(name());
  ASSERT_NE(child, nullptr) << ::testing::PrintToString(lines());
  EXPECT_TRUE(logged(
      fmt::format("INFO Launching watermark as '{}' with DISPLAY={}", name(), x_->display())));

  // The overlay draws the tinted text across the screen.
  EXPECT_TRUE(eventually([&] { return red_pixels(capture_as_root()) > 1000; }));
  // Past the watermark time-out the monitor lets go without a word.
  for (int i = 0; i < 12; ++i) {
    clock_.advance(1s);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(failed);
  EXPECT_TRUE(lines_starting("WARNING Watermark exited early").empty());
  EXPECT_TRUE(child->running());

  agent.remove_watermark(name());
  EXPECT_TRUE(logged(fmt::format("INFO Stopping watermark for {} (PID={})", name(), child->pid())));
  ASSERT_TRUE(eventually([&] { return !child->running(); }));
  EXPECT_EQ(child->exit_code(), 0);  // SIGTERM ends it cleanly
  EXPECT_TRUE(eventually([&] { return red_pixels(capture_as_root()) == 0; }));
}

// The launch, its watching and its removal with stand-in programs: a user process named
// "Xorg :59999" and an authority file make the desktop findable without an X server.
class LinuxWatermarkRoot : public LinuxDesktopRoot {
 protected:
  void SetUp() override {
    LinuxDesktopRoot::SetUp();
    if (IsSkipped()) return;
    dir_.write(fmt::format("run/{}/xrdp/.Xauthority", user_->info().uid), "");
    // The stand-in runs as the user and writes here.
    fs::create_directories(dir_ / "out");
    fs::permissions(dir_ / "out", fs::perms::all);
  }
  // The watermark program: records its argument count and arguments, then runs `then`.
  void program(const std::string& then) {
    const std::string path = dir_.write(
        "opt/watermark", "#!/bin/sh\necho \"$# $*\" >> " + args_log() + "\n" + then + "\n");
    ::chmod(path.c_str(), 0755);
  }
  std::string args_log() const { return dir_ / "out/args.log"; }
  std::string watermark_args() const {
    return fs::exists(args_log()) ? testsupport::read_file(args_log()) : "";
  }
  // Runs the launch on a thread of its own while the fake clock moves; true when it returned.
  bool launch(const Json& watermark, std::chrono::seconds timeout,
              std::function<void()> on_failure) {
    auto done = std::async(std::launch::async, [&] {
      desktop().launch_watermark_application_as_user(name(), agents::watermark_arguments(watermark),
                                                     60s, timeout, on_failure);
    });
    return drive([&] { return done.wait_for(0s) == std::future_status::ready; });
  }
};

TEST_F(LinuxWatermarkRoot, TwoStartsForOneUserAndRemovalEndsTheNewerOnly) {
  user_process("Xorg :59999");
  program("exec sleep 600");
  auto& agent = desktop();
  int failures = 0;
  const Json watermark = {{"text", "Internal use"}, {"font-size", 20}, {"location", "x"}};
  ASSERT_TRUE(launch(watermark, 10s, [&] { ++failures; }));
  auto first = agent.active_watermarks().find(name());
  ASSERT_TRUE(launch(watermark, 10s, [&] { ++failures; }));
  auto second = agent.active_watermarks().find(name());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(first, second);
  EXPECT_TRUE(logged(fmt::format(
      "INFO Queued watermark for '{}' ( --text \"Internal use\" --fontSize 20)", name())));
  EXPECT_TRUE(logged(fmt::format("INFO Watermark process started (PID={})", second->pid())));
  // The text with its blank stays one argument.
  ASSERT_TRUE(eventually([&] {
    return watermark_args() ==
           "4 --text Internal use --fontSize 20\n4 --text Internal use --fontSize 20\n";
  })) << watermark_args();

  agent.remove_watermark(name());
  EXPECT_TRUE(
      logged(fmt::format("INFO Stopping watermark for {} (PID={})", name(), second->pid())));
  EXPECT_TRUE(eventually([&] { return !second->running(); }));
  EXPECT_TRUE(first->running());  // no longer tracked, so left alone
  agent.remove_watermark(name());
  EXPECT_TRUE(logged("DEBUG No active watermark found for " + name()));
  EXPECT_EQ(failures, 0);
  first->terminate();
}

TEST_F(LinuxWatermarkRoot, StartsThatCannotSucceedRunTheFailureActionOnce) {
  auto& agent = desktop();
  int failures = 0;
  // No program installed.
  ASSERT_TRUE(launch({{"text", "a"}}, 10s, [&] { ++failures; }));
  EXPECT_TRUE(logged("ERROR Watermark binary not found at " + dir_ / "opt/watermark"));
  EXPECT_EQ(failures, 1);

  // No desktop within the wait: the user has no processes at all.
  program("exec sleep 600");
  ASSERT_TRUE(launch({{"text", "a"}}, 10s, [&] { ++failures; }));
  EXPECT_TRUE(logged(fmt::format(
      "WARNING No display or Xauthority found for '{}' \u2014 skipping watermark.", name())));
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(agent.active_watermarks().find(name()), nullptr);
  EXPECT_EQ(watermark_args(), "");
}

TEST_F(LinuxWatermarkRoot, SessionStartReportsAnEarlyExitAndSessionEndStopsEveryWatermark) {
  testsupport::MockDeployment mock;
  ScopedEnv ca{"SSL_CERT_FILE", mock.ca_file()};
  mock.answer(kState, 200, "{}");
  user_process("Xorg :59999");
  auto& agent = desktop(fmt::format("api_host: localhost\napi_port: {}\n", mock.port()));
  auto details = [&](const std::string& session, const Json& watermark) {
    return Json{{"user_id", "u-1"},        {"vude_rero", "Ann"}, {"dude_zo", session},
                {"jwt", "tok-" + session}, {"username", name()}, {"watermark", watermark}};
  };
  auto run = [&](const std::function<void()>& step, std::size_t reports) {
    auto done = std::async(std::launch::async, step);
    // Until the step has returned, the reports are in and the delayed screenshot has given up
    // (there is no X server behind the stand-in).
    return drive([&] {
      return done.wait_for(0s) == std::future_status::ready &&
             mock.requests_to(kState).size() >= reports &&
             lines_starting("WARNING Failed to save screenshot").size() >= reports / 2;
    });
  };

  // A program that ends at once: the session is reported destroyed after running.
  program("exit 3");
  ASSERT_TRUE(run(
      [&] {
        agent.session_start(details("s-early", {{"timezone", "UTC"}, {"location", "x"}}));
      },
      2))
      << ::testing::PrintToString(lines());
  ASSERT_TRUE(drive([&] { return mock.requests_to(kState).size() >= 2; }));
  auto reports = mock.requests_to(kState);
  EXPECT_EQ(reports[0].json()["status"], "running");
  EXPECT_EQ(reports[1].json()["destroyed"], true);
  EXPECT_EQ(reports[1].json()["dude_zo"], "s-early");
  EXPECT_EQ(reports[1].query_params()["token"], "tok-s-early");
  EXPECT_TRUE(logged("WARNING Watermark exited early for " + name()));
  EXPECT_TRUE(
      logged(fmt::format("ERROR Failed to start watermark for {}, aborting session.", name())));
  EXPECT_EQ(watermark_args(), "0 \n");  // timezone and location give no options

  // One that keeps running past the time-out: nothing more is reported.
  program("exec sleep 600");
  ASSERT_TRUE(run([&] { agent.session_start(details("s-ok", {{"text", "t"}})); }, 3));
  auto running = agent.active_watermarks().find(name());
  ASSERT_NE(running, nullptr);
  for (int i = 0; i < 20; ++i) clock_.advance(1s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(mock.requests_to(kState).size(), 3u);
  EXPECT_TRUE(running->running());

  // A session end without a user name stops every watermark.
  Json end = details("s-ok", nullptr);
  end.erase("username");
  end.erase("watermark");
  ASSERT_TRUE(run([&] { agent.session_end(end); }, 4));
  EXPECT_TRUE(
      logged(fmt::format("INFO Stopping watermark for {} (PID={})", name(), running->pid())));
  EXPECT_TRUE(eventually([&] { return !running->running(); }));
  EXPECT_TRUE(agent.active_watermarks().snapshot().empty());
}

}  // namespace
}  // namespace linux_test
