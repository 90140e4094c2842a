// Writing file mappings fetched from the deployment.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "linux_agent_fixture.h"
#include "support/mock_deployment.h"

namespace linux_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Tests LinuxAgent::process_file_mapping against a mock deployment that serves mapping contents at
// this endpoint. Each test queues an answer on the mock and passes the agent a mapping
// (destination plus token) and a user or none. It then checks the written file, the requests the
// mock recorded and the captured log lines. A destination starting with ~ or $HOME needs a user;
// without one the mapping is skipped before any request. The root-only subclass uses a real
// account to check ownership of created folders, and that writing through a link in the user's
// home fails and leaves the link's target unchanged.
constexpr const char* kContent = "/api/admin/get_file_mapping_contents";

class LinuxAgentFileMapping : public LinuxAgentTest {
 protected:
  // Gives the configuration an api_host and the mock's port, so the agent fetches from the mock;
  // the fixture builds the agent only once, so only the first call's home_root counts.
  agents::LinuxAgent& mapped_agent(std::optional<std::string> home_root = std::nullopt) {
    return agent(fmt::format("api_host: localhost\napi_port: {}\n", mock_.port()), home_root);
  }
  // The first test overrides the default token with one holding /, +, & and =, to check it arrives
  // unchanged as the token query value.
  static Json mapping(const std::string& destination, const std::string& token = "map-token") {
    return Json{{"destination", destination}, {"jwt_token", token}};
  }
  // Bytes of every value, more than one piece long.
  static std::string big_body() {
    std::string body;
    // Byte i is i*7 mod 256; since 7 is odd, the first 256 bytes take every value once (for
    // example i=37 gives 259 mod 256 = 3), and 40000 bytes repeat that pattern many times.
    for (int i = 0; i < 40000; ++i) body += static_cast<char>(i * 7 % 256);
    return body;
  }

  // Declared before ca_ because members initialise in declaration order, so the mock exists and
  // its ca_file is known when ca_ is built.
  testsupport::MockDeployment mock_;
  // Points SSL_CERT_FILE at the mock's certificate for the fixture's lifetime, so the agent's
  // requests to the mock can verify it.
  ScopedEnv ca_{"SSL_CERT_FILE", mock_.ca_file()};
};

TEST_F(LinuxAgentFileMapping, WritesTheContentForAUserIntoNewFolders) {
  const std::string body = big_body();
  mock_.answer(kContent, 200, body, "application/octet-stream");
  // Only ann's home exists; docs/new must be created by the agent.
  fs::create_directories(homes() + "/ann");

  mapped_agent().process_file_mapping(mapping("~/docs/new/a.bin", "tok/+&="), "ann");

  const std::string target = homes() + "/ann/docs/new/a.bin";
  EXPECT_EQ(testsupport::read_file(target), body);
  auto sent = mock_.requests_to(kContent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  // The token travels in the query of a GET, and its reserved characters must survive the
  // encoding.
  EXPECT_EQ(sent[0].query_params().at("token"), "tok/+&=");
  EXPECT_EQ(lines(), std::vector<std::string>{fmt::format(
                         "INFO File written to ({}) for file mapping for user (ann).", target)});
}

TEST_F(LinuxAgentFileMapping, ServerMappingsAreWrittenAsTheServiceAndReplaceAFile) {
  mock_.answer(kContent, 200, "new", "application/octet-stream");
  // The old content is longer than the new, so reading back exactly "new" shows the file was
  // truncated, not written over in place.
  const std::string target = dir_.write("srv/conf.txt", "old and longer");
  // The ./ in the destination checks that the logged target is the normalised path; no user is
  // passed, so the log shows None.
  mapped_agent().process_file_mapping(mapping(dir_ / "srv/./conf.txt"), std::nullopt);
  EXPECT_EQ(testsupport::read_file(target), "new");
  EXPECT_TRUE(logged(
      fmt::format("INFO File written to ({}) for file mapping for user (None).", target)));
}

TEST_F(LinuxAgentFileMapping, NothingIsFetchedWhenTheMappingCannotBeWritten) {
  struct Case {
    std::string destination;
    std::optional<std::string> user;
    std::string line;
  } cases[] = {
      {"~/a.txt", std::nullopt,
       "WARNING Destination path requires a username, but none was provided. Skipping file "
       "mapping for ~/a.txt."},
      {"$HOME/a.txt", std::nullopt,
       "WARNING Destination path requires a username, but none was provided. Skipping file "
       "mapping for $HOME/a.txt."},
      // A name that cannot be an account is refused before it reaches the path.
      {"~/a.txt", "..",
       "ERROR Failed to download and write file mapping to file (None) for user (..): '..' "
       "cannot be a user name"},
  };
  // One agent serves every case; clearing the sink each round means each case sees only its own
  // line.
  agents::LinuxAgent& a = mapped_agent();
  for (const auto& c : cases) {
    sink_->clear();
    a.process_file_mapping(mapping(c.destination), c.user);
    EXPECT_EQ(lines(), std::vector<std::string>{c.line});
  }
  // Checked after the loop: none of the three cases reached the mock.
  EXPECT_TRUE(mock_.requests().empty());
}

TEST_F(LinuxAgentFileMapping, WithoutAnApiHostNothingHappens) {
  // agent() without extra configuration has no api_host, so the call leaves no log line, no file
  // and no request.
  agent().process_file_mapping(mapping(dir_ / "a.txt"), std::nullopt);
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
  EXPECT_TRUE(mock_.requests().empty());
}

TEST_F(LinuxAgentFileMapping, ARefusedDownloadLeavesAnExistingFileAlone) {
  mock_.answer(kContent, 404, "not here", "text/plain");
  const std::string target = dir_.write("home/ann/keep.txt", "precious");
  // $HOME resolves to the file just written under home/ann, which the 404 must leave intact.
  mapped_agent().process_file_mapping(mapping("$HOME/keep.txt"), "ann");

  EXPECT_EQ(testsupport::read_file(target), "precious");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(lines()[0].starts_with(fmt::format(
      "ERROR Failed to download and write file mapping to file ({}) for user (ann): ", target)))
      << lines()[0];
  // The status code only has to appear somewhere in the error text; the rest of its wording is not
  // fixed.
  EXPECT_NE(lines()[0].find("404"), std::string::npos);
}

class LinuxAgentFileMappingRoot : public LinuxAgentFileMapping {
 protected:
  void SetUp() override {
    // Ownership checks and real accounts need root, so the whole subclass is skipped otherwise.
    if (!is_root()) GTEST_SKIP() << "needs root";
  }
};

TEST_F(LinuxAgentFileMappingRoot, AUsersMappingIsWrittenAsTheUser) {
  TestUser user;
  mock_.answer(kContent, 200, "mine", "application/octet-stream");
  // A /home root makes the TestUser's real home the target.
  agents::LinuxAgent& a = mapped_agent("/home");

  a.process_file_mapping(mapping("~/deep/er/a.txt"), user.name());
  // Every level the agent creates, not only the file, must belong to the user.
  for (const char* made : {"/deep", "/deep/er", "/deep/er/a.txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat((user.home() + made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, user.info().uid) << made;
    EXPECT_EQ(st.st_gid, user.info().gid) << made;
  }
  EXPECT_EQ(testsupport::read_file(user.home() + "/deep/er/a.txt"), "mine");

  // A link the user planted leads no further than the user could write.
  const std::string secret = dir_.write("secret.txt", "root only");
  // The link is created in the user's home and points at a root-owned file outside it; the mapping
  // must fail and keep that file's content.
  ASSERT_EQ(::symlink(secret.c_str(), (user.home() + "/planted").c_str()), 0);
  sink_->clear();
  a.process_file_mapping(mapping("~/planted"), user.name());
  EXPECT_EQ(testsupport::read_file(secret), "root only");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(lines()[0].starts_with("ERROR Failed to download and write file mapping")) << lines()[0];
}

}  // namespace
}  // namespace linux_test
