// The HTML listing as a person sees it: the page the agent serves, rendered by headless
// Chromium, with names that try to be markup.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "integration/files_fixture.h"
#include "platform/process.h"

namespace {

using namespace files_test;

class AgentListingPage : public AgentFiles {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
    AgentFiles::SetUp();
  }

  // The DOM after the page's scripts ran, for the page served at `path`, opened with `query`.
  std::string rendered(const std::string& path, const std::string& query = "") {
    HttpAnswer page = get(path);
    EXPECT_EQ(page.status, 200) << page.body;
    const std::string file = dir.write("page.html", page.body);
    platform::ProcessOptions options;
    auto result = platform::run({"timeout", "60", "/usr/bin/chromium", "--headless", "--no-sandbox",
                                 "--disable-gpu", "--user-data-dir=" + dir / "chromium-profile",
                                 "--virtual-time-budget=2000", "--dump-dom",
                                 "file://" + file + query},
                                options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }
  static bool shows(const std::string& dom, const std::string& text) {
    return dom.find(text) != std::string::npos;
  }
};

TEST_F(AgentListingPage, ShowsNamesAsTextWithSizesTimesAndLinks) {
  start();
  const std::string d = download();
  dir.write("download/<script>", "x");
  dir.write("download/<img src=x onerror=alert(1)>.txt", "x");
  dir.write("download/report.pdf", std::string(1536, 'r'));
  dir.write("download/.hidden", "h");
  fs::create_directories(d + "/docs");
  dir.write("download/docs/inner.txt", std::string(3 * 1024 * 1024, 'i'));
  // A fixed time, so the page's local time text is known.
  struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ::utimensat(AT_FDCWD, (d + "/report.pdf").c_str(), times, 0);

  const std::string top = rendered("/Downloads/Downloads/");
  // Markup in names is shown as text, never made into elements.
  EXPECT_TRUE(shows(top, ">&lt;script&gt;</a>")) << top;
  EXPECT_TRUE(shows(top, ">&lt;img src=x onerror=alert(1)&gt;.txt</a>"));
  EXPECT_FALSE(shows(top, "<img"));
  // Sizes a person reads, a modification time, folders that navigate, files that download.
  EXPECT_TRUE(shows(top, "<td class=\"size\">1.5 KiB</td>"));
  EXPECT_TRUE(shows(top, "<td class=\"size\">1 B</td>"));
  std::tm local{};
  const std::time_t when = 1'700'000'000;
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M", &local);
  EXPECT_TRUE(shows(top, std::string("<td class=\"modified\">") + stamp + "</td>")) << stamp;
  EXPECT_TRUE(shows(top, "/docs/\">docs</a>"));
  EXPECT_TRUE(shows(top, "/report.pdf\" download=\"report.pdf\">report.pdf</a>"));
  EXPECT_TRUE(shows(top, "/%3Cscript%3E\" download=\"&lt;script&gt;\">"));
  EXPECT_TRUE(shows(top, ">Show hidden files</a>"));
  EXPECT_FALSE(shows(top, ".hidden"));
  EXPECT_FALSE(shows(top, ">Parent folder</a>"));  // nothing above the top

  const std::string hidden = rendered("/Downloads/Downloads/?show_hidden=1", "?show_hidden=1");
  EXPECT_TRUE(shows(hidden, ">.hidden</a>"));
  EXPECT_TRUE(shows(hidden, ">Hide hidden files</a>"));

  const std::string sub = rendered("/Downloads/Downloads/docs");
  EXPECT_TRUE(shows(sub, "Downloads: <span id=\"directory\">docs</span>"));
  EXPECT_TRUE(shows(sub, ">Parent folder</a>"));
  EXPECT_TRUE(shows(sub, "<td class=\"size\">3.0 MiB</td>"));
}

}  // namespace
