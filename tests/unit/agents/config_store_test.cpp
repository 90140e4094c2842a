/*
 * Checks ConfigStore against real YAML files in a temporary folder. It covers the typed accessors
 * and their defaults, the URL prefix and API base derived from them, and saving with sorted keys.
 * It also covers load failures, the cached jwt public key, the token pushed to token-bearing log
 * sinks, and the short hostname. The fixture logs at Debug into a capture sink, so tests can
 * assert on exact log lines.
 */
#include "agents/config_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/capture_sink.h"
#include "support/temp_dir.h"
#include "logging/token_bearer.h"

namespace {

using agents::ConfigStore;
using testsupport::TempDir;

struct Fixture : ::testing::Test {
  void SetUp() override {
    capture = std::make_shared<testsupport::CaptureSink>();
    logger.set_level(logging::Level::Debug);
    logger.add_sink(capture);
  }
  logging::Logger logger{"test"};
  std::shared_ptr<testsupport::CaptureSink> capture;
  TempDir dir;
};

using ConfigStoreTest = Fixture;

TEST(ConfigStoreSanitize, UrlPrefixTable) {
  // Trims whitespace and slashes at both ends and adds one leading slash: "  /edge/  " gives
  // "/edge", and "a/b/" gives "/a/b". An absent, empty, blank or slash-only prefix gives "".
  struct Case {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {
      {std::nullopt, ""}, {"", ""},         {"/", ""},         {"edge", "/edge"},
      {"  /edge/  ", "/edge"}, {"/edge//", "/edge"}, {"a/b/", "/a/b"}, {" \t ", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agents::sanitize_url_prefix(c.in), c.out) << (c.in ? *c.in : "<absent>");
}

TEST_F(ConfigStoreTest, AccessorDefaultsAndStoredTypes) {
  ConfigStore store(dir.write("config.yaml", "script_path: /opt/s\nport: '4903'\n"), logger);
  EXPECT_EQ(store.port(), "4903");  // quoted stays text
  // Unset keys fall back to defaults: ssl true, api_port 443, the other flags false, and api_host
  // null.
  EXPECT_EQ(store.ssl(), true);
  EXPECT_EQ(store.debug(), false);
  EXPECT_EQ(store.is_multi_user(), false);
  EXPECT_EQ(store.is_user_sso(), false);
  EXPECT_EQ(store.api_port(), 443);
  EXPECT_EQ(store.registered(), false);
  EXPECT_TRUE(store.api_host().is_null());
  EXPECT_EQ(store.script_path(), "/opt/s");
  EXPECT_EQ(store.api_url_prefix(), "");

  // Unquoted, the same keys take YAML types: 4903 becomes an integer, off false, and yes true.
  ConfigStore plain(dir.write("c2.yaml", "port: 4903\nssl: off\ndebug: yes\n"), logger);
  EXPECT_EQ(plain.port(), 4903);
  EXPECT_EQ(plain.ssl(), false);
  EXPECT_EQ(plain.debug(), true);
}

TEST_F(ConfigStoreTest, ApiUrlBase) {
  ConfigStore with_prefix(dir.write("a.yaml", "api_host: dep.example\napi_url_prefix: '  edge/ '\n"),
                          logger);
  // The prefix '  edge/ ' is sanitised to /edge and appended after the default port 443.
  EXPECT_EQ(with_prefix.api_url_base(), "https://dep.example:443/edge");
  ConfigStore without(dir.write("b.yaml", "api_host: dep.example\napi_port: 8443\n"), logger);
  EXPECT_EQ(without.api_url_base(), "https://dep.example:8443");
}

TEST_F(ConfigStoreTest, SaveSortsKeysKeepsUnknownOnesAndTheFileMode) {
  std::string path = dir.write("config.yaml",
                               "# installed by the package\nzeta: keep me\nport: 4902\n"
                               "api_host: dep.example\nlabel: 'yes'\n");
  ::chmod(path.c_str(), 0640);
  ConfigStore store(path, logger);
  store.update([](ConfigStore::Mapping& m) {
    m["agent_jwt_token"] = "abc";
    m["registered"] = true;
  });
  // Keys come out in sorted order, the comment line is not kept, and the quoted 'yes' stays quoted
  // so it reads back as text.
  EXPECT_EQ(testsupport::read_file(path),
            "agent_jwt_token: abc\napi_host: dep.example\nlabel: 'yes'\nport: 4902\n"
            "registered: true\nzeta: keep me\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(capture->contains("DEBUG The configuration has been saved."));

  // What was written reads back the same, the quoted "yes" still text.
  ConfigStore again(path, logger);
  EXPECT_EQ(nlohmann::json(again.snapshot()), nlohmann::json(store.snapshot()));
  EXPECT_EQ(again.get("label"), "yes");

  // No temporary file is left behind.
  std::size_t files = 0;
  // Only config.yaml may remain, so any temporary file the save wrote must be gone.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(ConfigStoreTest, LoadFailuresThrow) {
  // Empty text, a sequence, a bare scalar and broken YAML all fail to load, as does a missing
  // file.
  for (const char* text : {"", "- a\n- b\n", "just text\n", "key: [unclosed\n"}) {
    std::string path = dir.write("bad.yaml", text);
    EXPECT_ANY_THROW(ConfigStore(path, logger)) << text;
  }
  EXPECT_ANY_THROW(ConfigStore(dir / "missing.yaml", logger));
}

TEST_F(ConfigStoreTest, PublicKeyIsReadAtLoadAndKeptWhenTheFileGoes) {
  std::string key_path = dir.write("jwt.pem", "PEM BYTES");
  std::string path = dir.write("config.yaml", "jwt_public_key: " + key_path + "\n");
  ConfigStore store(path, logger);
  ASSERT_TRUE(store.public_key());
  EXPECT_EQ(*store.public_key(), "PEM BYTES");

  // Reloading after the key file is gone warns but keeps the key read earlier; a store whose key
  // path never existed has none.
  std::filesystem::remove(key_path);
  store.load_configuration();
  ASSERT_TRUE(store.public_key());
  EXPECT_EQ(*store.public_key(), "PEM BYTES");
  EXPECT_TRUE(capture->contains("WARNING The jwt_public_key file is not defined or does not exist."));

  ConfigStore none(dir.write("c2.yaml", "jwt_public_key: " + dir / "nothing.pem" + "\n"), logger);
  EXPECT_FALSE(none.public_key());
}

// Both a Sink and a TokenBearer; handle() drops records, so the sink only lets the test read and
// set the token the store pushes.
struct FakeRemoteSink : logging::Sink, logging::TokenBearer {
  void handle(logging::Record&) noexcept override {}
  std::optional<std::string> api_jwt_token() const override { return token; }
  void set_api_jwt_token(std::optional<std::string> t) override { token = std::move(t); }
  std::optional<std::string> token;
};

TEST_F(ConfigStoreTest, SaveBringsRemoteSinkTokenUpToDate) {
  auto remote = std::make_shared<FakeRemoteSink>();
  remote->token = "old";
  logger.add_sink(remote);
  ConfigStore store(dir.write("config.yaml", "agent_jwt_token: old\n"), logger);

  // The stored token already matches the sink's, so saving logs no update.
  store.save_configuration();
  EXPECT_FALSE(capture->contains("DEBUG Updated logger API jwt token."));

  store.update([](ConfigStore::Mapping& m) { m["agent_jwt_token"] = "new"; });
  EXPECT_EQ(remote->token, "new");
  EXPECT_TRUE(capture->contains("DEBUG Updated logger API jwt token."));
}

TEST_F(ConfigStoreTest, HostnameIsCutAtTheFirstDot) {
  ConfigStore store(dir.write("config.yaml", "a: 1\n"), logger);
  char name[256] = {};
  // sizeof name - 1 leaves the zeroed last byte as a terminator even if the name fills the buffer.
  // If find returns npos, a dotless name is kept whole.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  std::string expected(name);
  expected = expected.substr(0, expected.find('.'));
  EXPECT_EQ(store.hostname(), expected);
}

}  // namespace
