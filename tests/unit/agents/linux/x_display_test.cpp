// The text rules of X display discovery: which `ps` line names the display, which XRDP runtime
// entry wins, and how `xrandr --listmonitors` is read.
#include <gtest/gtest.h>

#include <filesystem>

#include "agents/linux/x_display.h"
#include "agents/watermark_arguments.h"
#include "support/temp_dir.h"

namespace {

using agents::xorg_display_in;

TEST(XDisplayText, XorgLineNamesTheDisplay) {
  struct Case {
    const char* ps;
    std::optional<std::string> display;
  } cases[] = {
      {"    PID ARGS\n  812 /usr/lib/xorg/Xorg :12 -auth .Xauthority -config xrdp/xorg.conf\n",
       ":12"},
      // The first matching line wins; a line with Xorg but no display does not count.
      {"  1 Xorg vt7 -nolisten tcp\n  2 Xorg :10\n  3 Xorg :11\n", ":10"},
      // The first colon followed by digits in the line, wherever it stands.
      {"  5 xterm -title Xorg -e ssh host:22 :7\n", ":22"},
      {"  9 Xvfb :3 -screen 0 800x600x24\n 10 /bin/bash\n", std::nullopt},
      {"  4 Xorg :\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xorg_display_in(c.ps), c.display) << c.ps;
}

TEST(XDisplayText, HighestXrdpEntryCountsAsInteger) {
  testsupport::TempDir dir;
  EXPECT_EQ(agents::highest_xrdp_display(dir / "missing"), std::nullopt);
  for (const char* entry :
       {"X9", "X10", "X2", "Xa1", "X1b", "x99", "X", "Y100", "X99999999999999999999999"})
    dir.write(std::string("xrdp/") + entry, "");
  EXPECT_EQ(agents::highest_xrdp_display(dir / "xrdp"), ":10");
  std::filesystem::create_directories(dir / "xrdp/X0011");  // a folder counts like a file
  EXPECT_EQ(agents::highest_xrdp_display(dir / "xrdp"), ":0011");
}

TEST(XDisplayText, MonitorListing) {
  auto one =
      agents::parse_monitor_list("Monitors: 1\n 0: +*screen 1920/508x1080/286+0+0  screen\n");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].width, 1920);
  EXPECT_EQ(one[0].height, 1080);
  auto two = agents::parse_monitor_list(
      "Monitors: 2\n 0: second 960/254x1080/286+960+0 \n 1: +screen 1920/508x1080/286+0+0  "
      "screen\n");
  EXPECT_EQ(two.size(), 2u);
  EXPECT_TRUE(agents::parse_monitor_list("Monitors: 0\n").empty());
  for (const char* broken :
       {"", "Can't open display :3\n", "Monitors: 2\n 0: +screen 1920/508x1080/286+0+0  screen\n"})
    EXPECT_THROW(agents::parse_monitor_list(broken), std::runtime_error) << broken;
}

TEST(WatermarkArguments, OptionsInTheirOrderWithBlanksKeptInOneArgument) {
  using Json = nlohmann::ordered_json;
  struct Case {
    Json watermark;
    std::string text;
    std::vector<std::string> argv;
  } cases[] = {
      {{{"font-size", 20}, {"text", "Internal use"}},
       " --text \"Internal use\" --fontSize 20",
       {"--text", "Internal use", "--fontSize", "20"}},
      {{{"image", "/srv/logo.png"},
        {"spacing", 1.5},
        {"rotation", -30},
        {"opacity", 0.25},
        {"tint", "255,0,0,128"},
        {"font", "DejaVu Sans"},
        {"timezone", "UTC"}},
       " --font \"DejaVu Sans\" --tint 255,0,0,128 --opacity 0.25 --rotation -30 --spacing 1.5"
       " --image \"/srv/logo.png\"",
       {"--font", "DejaVu Sans", "--tint", "255,0,0,128", "--opacity", "0.25", "--rotation", "-30",
        "--spacing", "1.5", "--image", "/srv/logo.png"}},
      // No placeholder is replaced; keys of other platforms add nothing; null is "None".
      {{{"timezone", "UTC"}, {"location", "x"}}, "", {}},
      {{{"text", "{user_id} at {time}"}, {"opacity", nullptr}},
       " --text \"{user_id} at {time}\" --opacity None",
       {"--text", "{user_id} at {time}", "--opacity", "None"}},
      {Json::array({"text"}), "", {}},
  };
  for (const auto& c : cases) {
    auto arguments = agents::watermark_arguments(c.watermark);
    EXPECT_EQ(arguments.text, c.text) << c.watermark.dump();
    EXPECT_EQ(arguments.argv, c.argv) << c.watermark.dump();
  }
}

}  // namespace
