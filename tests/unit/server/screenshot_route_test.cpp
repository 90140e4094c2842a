// /screenshot through the whole request handling with a recording agent: the refusals, the
// size the monitor's proportions give, and the failures answered 500 with their text.
#include <gtest/gtest.h>

#include <filesystem>

#include "image/png_codec.h"
#include "server/api.h"
#include "support/capture_sink.h"
#include "support/memory_request.h"
#include "support/recording_agent.h"
#include "support/temp_dir.h"
#include "support/token_minter.h"

namespace {

using testsupport::TestKeys;

class ScreenshotRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    logger.set_level(logging::Level::Debug);
    logger.add_sink(capture);
    // A capture of a 1920 × 1080 desktop.
    image::Image desktop{1920, 1080, 3, std::vector<std::uint8_t>(1920 * 1080 * 3)};
    for (std::size_t i = 0; i < desktop.pixels.size(); ++i)
      desktop.pixels[i] = static_cast<std::uint8_t>(i % 251);
    // The encoded desktop is the file the recording agent hands back as the screenshot.
    capture_path = dir.write("home/dore_vureverazo.png", image::encode_png(desktop));
    build("");
  }

  void build(const std::string& extra_config) {
    // The Api built on the previous agent is dropped before that agent is replaced. The config is
    // rewritten with any extra settings appended after the key line.
    api.reset();
    std::string jwt = dir.write("jwt.pem", TestKeys::rsa().public_pem);
    agent = std::make_unique<testsupport::RecordingAgent>(
        dir.write("config.yaml", "jwt_public_key: " + jwt + "\n" + extra_config), "1.8", logger);
    // screenshot_path tells the recording agent which file to return; resetting it leaves the
    // agent with no screenshot.
    agent->screenshot_path = capture_path;
    api = std::make_unique<server::Api>(*agent, logger);
    capture->clear();
  }

  // Every call carries a token signed with the test key, and by default its claims name a user
  // with a domain part.
  http::Response call(const std::string& target, const std::string& method = "POST",
                      nlohmann::json claims = {{"system_username", "ann@corp.example"}}) {
    testsupport::MemoryRequest request(
        method, target, "", testsupport::mint_rs256(claims, TestKeys::rsa().private_pem));
    return api->handle(request.get());
  }

  testsupport::TempDir dir;
  std::string capture_path;
  logging::Logger logger{"test"};
  std::shared_ptr<testsupport::CaptureSink> capture = std::make_shared<testsupport::CaptureSink>();
  std::unique_ptr<testsupport::RecordingAgent> agent;
  std::unique_ptr<server::Api> api;
};

TEST_F(ScreenshotRoute, AnswersAPngOfTheWidthAndTheMonitorsProportions) {
  struct Case {
    const char* target;
    int width, height;
  } cases[] = {{"/screenshot", 300, 168},
               {"/screenshot?width=1000", 1000, 562},
               {"/screenshot?width=%2B64", 64, 36},
               {"/screenshot?width=2400", 2400, 1350}};
  // The height follows the capture's 1080/1920 ratio and is truncated: width 300, used when none
  // is given, gives 168.75, so 168, and 1000 gives 562.5, so 562. "%2B64" arrives as "+64", which
  // parses as 64.
  for (const auto& c : cases) {
    auto answer = call(c.target);
    ASSERT_EQ(answer.status, 200) << c.target << ": " << answer.body;
    EXPECT_EQ(answer.content_type, "image/png");
    const image::Image png = image::decode_png(answer.body);
    EXPECT_EQ(png.width, c.width) << c.target;
    EXPECT_EQ(png.height, c.height) << c.target;
  }
  // The user is the token's name up to its '@'.
  EXPECT_EQ(agent->screenshots_taken(), std::vector<std::string>(4, "ann"));
}

TEST_F(ScreenshotRoute, FailuresAnswer500WithTheirText) {
  const std::string not_png = dir.write("home/notes.txt", "hello");
  // The link points at the real capture, yet the answer must start with the link's path, so a
  // symlink in the file's place is refused.
  const std::string link = dir / "home/link.png";
  std::filesystem::create_symlink(capture_path, link);
  struct Case {
    const char* name;
    std::string target;
    std::string path;
    std::string monitor_failure;
    std::string text;  // the start of the answer
  } cases[] = {
      {"width 0", "/screenshot?width=0", capture_path, "", "height and width must be > 0"},
      {"negative width", "/screenshot?width=-5", capture_path, "", "height and width must be > 0"},
      {"height below 1", "/screenshot?width=1", capture_path, "", "height and width must be > 0"},
      {"not a number", "/screenshot?width=abc", capture_path, "",
       "invalid literal for int() with base 10: 'abc'"},
      {"not an integer", "/screenshot?width=12.5", capture_path, "",
       "invalid literal for int() with base 10: '12.5'"},
      {"two monitors", "/screenshot", capture_path, "The display reports 2 monitors",
       "The display reports 2 monitors"},
      {"not an image", "/screenshot", not_png, "", "cannot read the PNG image"},
      {"a link in the file's place", "/screenshot", link, "", link},
  };
  // Width 1 gives a height of 1080/1920 = 0.5625, truncated to 0, so it fails the same
  // positive-size check as width 0. Non-numbers and decimals are refused with the text shown.
  for (const auto& c : cases) {
    agent->screenshot_path = c.path;
    agent->monitor_failure = c.monitor_failure;
    capture->clear();
    auto answer = call(c.target);
    EXPECT_EQ(answer.status, 500) << c.name;
    EXPECT_EQ(answer.content_type, http::kTextHtml) << c.name;
    EXPECT_EQ(answer.body.rfind(c.text, 0), 0u) << c.name << ": " << answer.body;
    // The whole answer body is logged behind the prefix, so the log and the response carry the
    // same text.
    EXPECT_TRUE(capture->contains("ERROR Error creating screenshot: " + answer.body))
        << c.name << ": " << ::testing::PrintToString(capture->lines());
  }
}

TEST_F(ScreenshotRoute, Refusals) {
  // A token with no system_username is refused with 403.
  auto no_user = call("/screenshot", "POST", {{"user_id", "u-1"}});
  EXPECT_EQ(no_user.status, 403);
  EXPECT_EQ(no_user.body, "Username not provided.");

  // With no screenshot path the agent has nothing to give, which is answered 404.
  agent->screenshot_path.reset();
  auto none = call("/screenshot");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "Screenshot not found.");

  auto options = call("/screenshot", "OPTIONS");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "ok");

  // A shared host without single sign-on shows no one's desktop, whoever asks.
  build("multi_user: true\nuser_sso: false\n");
  // A named user and a token with only a user_id get the same refusal.
  for (nlohmann::json claims :
       {nlohmann::json{{"system_username", "ann"}}, nlohmann::json{{"user_id", 1}}}) {
    auto disabled = call("/screenshot", "POST", claims);
    EXPECT_EQ(disabled.status, 403);
    EXPECT_EQ(disabled.body, "Screenshots are disabled for this user");
  }
  // build() made a new agent, so this checks only that the refused calls took no screenshot.
  EXPECT_TRUE(agent->screenshots_taken().empty());
}

}  // namespace
