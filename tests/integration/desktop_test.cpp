// The built agent on a real X desktop: a test user whose Xvfb runs under the name Xorg with its
// authority file in the XRDP runtime folder, real scrot and xrandr, and the watermark overlay
// installed where the agent looks for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "image/png_codec.h"
#include "platform/process.h"
#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/mock_deployment.h"
#include "support/registered_agent.h"
#include "support/temp_dir.h"
#include "support/test_user.h"
#include "support/token_minter.h"
#include "support/x_server.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The path on the mock deployment that receives the agent's reports; the watermark test reads the
// status and destroyed fields of those requests.
const char* kState = "/api/rav_ozev_ureruzo_dovuze";
// The fixed place the agent runs the watermark overlay from. The watermark test copies the built
// overlay there and removes it afterwards.
const char* kWatermarkProgram = "/opt/rive-zezovuz-adavezu/watermark";

// Polls `done` every 100 ms until it holds or `limit` has passed, for screen changes that follow a
// request asynchronously.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class AgentDesktopX11 : public ::testing::Test {
 protected:
  // Skips unless the test runs as root and X11 is available. run_user is created by the X server
  // setup only if it was missing, and made_run_user records this so TearDown removes only a folder
  // this test made. The mock answers service start and reports before the agent starts.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a test user and its X server)";
    if (auto why = testsupport::x11_unavailable()) GTEST_SKIP() << *why;
    user = std::make_unique<testsupport::TestUser>();
    run_user = "/run/user/" + std::to_string(user->info().uid);
    made_run_user = !fs::exists(run_user);
    x = std::make_unique<testsupport::XServer>(user->info(), run_user + "/xrdp/.Xauthority");

    port = testsupport::free_port();
    dir.write("config.yaml", testsupport::registered_agent_config(
                                 dir, port, mock, "script_path: " + dir / "scripts" + "\n"));
    mock.answer_service_start();
    mock.answer(kState, 200, "{}");
    agent = testsupport::start_agent(dir, mock);
    ASSERT_TRUE(agent->wait_for_port(port)) << agent->out();
  }
  // Stops the agent before the X server goes away, then removes the installed overlay and the run
  // folder only when this fixture put them there.
  void TearDown() override {
    if (agent) {
      agent->send_signal(SIGTERM);
      EXPECT_EQ(agent->wait_exit(), 0);
    }
    if (installed_program) fs::remove(kWatermarkProgram);
    x.reset();
    if (made_run_user) fs::remove_all(run_user);
  }

  // Sends plain HTTP to the agent with a fresh RS256 token naming the test user, so requests act
  // for that user's desktop.
  testsupport::HttpAnswer post(const std::string& target, const std::string& body) {
    std::string token = testsupport::mint_rs256({{"system_username", user->name()}},
                                                testsupport::TestKeys::rsa().private_pem);
    return testsupport::http_call(
        {"POST",
         "http://127.0.0.1:" + std::to_string(port) + target,
         {"Authorization: Bearer " + token, "Content-Type: application/json"},
         body,
         "",
         60000});
  }
  // Takes a scrot capture of the test display and counts strongly red pixels (red above 200, green
  // and blue below 60). It steps through the pixels by the image's channel count.
  int red_pixels() {
    const std::string file = dir / "capture.png";
    x->run_client({"scrot", "-o", file});
    const image::Image picture = image::decode_png(testsupport::read_file(file));
    int count = 0;
    for (std::size_t i = 0; i + 2 < picture.pixels.size(); i += picture.channels)
      if (picture.pixels[i] > 200 && picture.pixels[i + 1] < 60 && picture.pixels[i + 2] < 60)
        ++count;
    return count;
  }

  testsupport::MockDeployment mock;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::TestUser> user;
  std::string run_user;
  bool made_run_user = false;
  bool installed_program = false;
  std::unique_ptr<testsupport::XServer> x;
  int port = 0;
  std::unique_ptr<testsupport::AgentProcess> agent;
};

TEST_F(AgentDesktopX11, ScreenshotAnswersAPngOfTheRequestedSize) {
  // The capture waits its 10 seconds first.
  auto answer = post("/screenshot?width=1000", "");
  ASSERT_EQ(answer.status, 200) << answer.body << agent->out();
  EXPECT_EQ(answer.headers["content-type"], "image/png");
  const image::Image png = image::decode_png(answer.body);
  EXPECT_EQ(png.width, 1000);
  EXPECT_EQ(png.height, 562);
  EXPECT_TRUE(fs::exists(user->home() + "/dore_vureverazo.png"));
}

// Skipped when an overlay is already installed, so an existing one is never overwritten or
// removed.
TEST_F(AgentDesktopX11, SessionStartShowsTheWatermarkAndSessionEndRemovesIt) {
  if (fs::exists(kWatermarkProgram))
    GTEST_SKIP() << kWatermarkProgram << " is already installed; it is left alone";
  fs::create_directories(fs::path(kWatermarkProgram).parent_path());
  fs::copy_file(DEZU_WATERMARK_BINARY, kWatermarkProgram);
  installed_program = true;
  // The bare desktop shows no red, so any red found later comes from the watermark.
  ASSERT_EQ(red_pixels(), 0);

  Json details = {
      {"user_id", "u-1"},
      {"vude_rero", "Ann"},
      {"dude_zo", "s-1"},
      {"jwt", "tok-s-1"},
      {"username", user->name()},
      {"watermark",
       {{"text", "Internal use"}, {"font-size", 48}, {"tint", "255,0,0,255"}, {"opacity", 1}}}};
  EXPECT_EQ(post("/session_start", details.dump()).body, "ok");
  // A red tint at full opacity in a 48-point font is expected to cover more than 1000 pixels once
  // the overlay draws.
  EXPECT_TRUE(eventually([&] { return red_pixels() > 1000; })) << agent->out();
  // The first report must say running; the second one, sent after session_end, marks the session
  // as destroyed.
  ASSERT_TRUE(mock.wait_for(kState, 1));
  EXPECT_EQ(mock.requests_to(kState)[0].json()["status"], "running");

  // Without the log-off, which would end the X server too, only the removal clears the screen.
  details.erase("watermark");
  details["auto_logout_user"] = false;
  EXPECT_EQ(post("/session_end", details.dump()).body, "ok");
  EXPECT_TRUE(eventually([&] { return red_pixels() == 0; })) << agent->out();
  ASSERT_TRUE(mock.wait_for(kState, 2));
  EXPECT_EQ(mock.requests_to(kState)[1].json()["destroyed"], true);
  EXPECT_NE(agent->out().find("INFO - Stopping watermark for " + user->name()), std::string::npos);
}

}  // namespace
