// The remote log sink against a mock deployment over real TLS, its time driven by a fake clock.
#include "logging/remote_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <thread>

#include "agents/config_store.h"
#include "logging/stream_sink.h"
#include "support/agent_process.h"
#include "support/capture_sink.h"
#include "support/fake_clock.h"
#include "support/mock_deployment.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using logging::Level;
using logging::RuriDodUraruva;
using Json = nlohmann::ordered_json;

// Batch endpoint under the sink's path prefix; each shipped batch arrives here as a POST.
const char* kBatches = "/edge/api/dodi_vavuzer_ade";

// Fixture that owns a mock deployment, a fake clock and a temp directory; the sink's printed
// output goes to stdout.txt through out_fd, and records reach the sink through logger.
class RemoteSink : public ::testing::Test {
 protected:
  RemoteSink() {
    out_fd = ::open((dir / "stdout.txt").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Batches succeed by default; cases that need failures script their own deployment.
    mock.answer(kBatches, 200, "{}");
    logger.set_level(Level::Debug);
  }
  ~RemoteSink() override { ::close(out_fd); }

  // Creates the sink with token tok, the mock's port, prefix /edge and host name node7, and adds
  // it after any sinks already on the logger. A host that is unset or empty makes it behave as
  // unregistered.
  std::shared_ptr<RuriDodUraruva> attach(std::optional<std::string> host = "localhost",
                                         std::chrono::milliseconds timeout =
                                             RuriDodUraruva::kRequestTimeout) {
    auto sink = std::make_shared<RuriDodUraruva>("tok", std::move(host), std::to_string(mock.port()),
                                                 "/edge", "node7", out_fd, timeout);
    logger.add_sink(sink);
    return sink;
  }
  void log_many(const std::string& prefix, int count) {
    for (int i = 1; i <= count; ++i) logger.info(prefix + std::to_string(i));
  }
  std::string printed() const { return testsupport::read_file(dir / "stdout.txt"); }
  // Both calls are needed because ftruncate keeps the descriptor's offset, so without the rewind
  // later writes would land past a hole.
  void forget_printed() const {
    ASSERT_EQ(::ftruncate(out_fd, 0), 0);
    ASSERT_EQ(::lseek(out_fd, 0, SEEK_SET), 0);
  }
  std::vector<Json> batches() const {
    std::vector<Json> out;
    for (const auto& request : mock.requests_to(kBatches)) out.push_back(request.json());
    return out;
  }
  static std::vector<std::string> messages(const Json& batch) {
    std::vector<std::string> out;
    for (const auto& record : batch) out.push_back(record["msg"]);
    return out;
  }

  // Declaration order matters: mock exists before trust reads its CA file, SSL_CERT_FILE then
  // points OpenSSL at that CA for the sink's TLS checks, and scoped_clock installs clock for the
  // whole fixture. logger is declared last, so it is destroyed first.
  testsupport::MockDeployment mock;
  testsupport::ScopedEnv trust{"SSL_CERT_FILE", mock.ca_file()};
  testsupport::FakeClock clock;
  util::ScopedClock scoped_clock{clock};
  testsupport::TempDir dir;
  int out_fd = -1;
  logging::Logger logger{logging::kLoggerName};
};

// Five records stay cached and nothing is sent. The sixth ships all six in one POST with the token
// as a query parameter, and a successful send prints nothing.
TEST_F(RemoteSink, SixthRecordShipsTheCachedFiveWithIt) {
  attach();
  log_many("a", 5);
  EXPECT_TRUE(mock.requests_to(kBatches).empty());
  logger.info("a6");
  // b1 to b6 make up a second full batch.
  log_many("b", 6);

  auto requests = mock.requests_to(kBatches);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].query_params()["token"], "tok");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(messages(requests[0].json()),
            (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5", "a6"}));
  EXPECT_EQ(messages(requests[1].json()).front(), "b1");
  EXPECT_EQ(printed(), "");
}

// A record ships the cache only once more than 30 seconds have passed. At exactly 30 seconds the
// records stay cached, while 30 s plus 1 ms flushes three records together.
TEST_F(RemoteSink, RecordAfterMoreThanThirtySecondsShipsWithWhatWaited) {
  attach();
  logger.info("waiting");
  clock.advance(std::chrono::seconds(30));
  logger.info("at thirty seconds");  // not more than 30: still cached
  EXPECT_TRUE(mock.requests_to(kBatches).empty());
  clock.advance(std::chrono::milliseconds(1));
  logger.info("late");
  logger.info("right after the flush");  // the age counts from the flush

  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(messages(sent[0]), (std::vector<std::string>{"waiting", "at thirty seconds", "late"}));
}

// Four threads of 30 records give 120, which must ship in full batches of six with none lost or
// duplicated; 120 divides evenly, so no partial batch is left cached.
TEST_F(RemoteSink, ThreadsLoggingAtOnceShipEveryRecordOnceInBatchesOfSix) {
  attach();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] { log_many("t" + std::to_string(t) + "-", 30); });
  for (auto& thread : threads) thread.join();

  std::multiset<std::string> shipped;
  for (const Json& batch : batches()) {
    EXPECT_EQ(batch.size(), 6u);
    for (const auto& message : messages(batch)) shipped.insert(message);
  }
  EXPECT_EQ(shipped.size(), 120u);
  for (int t = 0; t < 4; ++t)
    for (int i = 1; i <= 30; ++i)
      EXPECT_EQ(shipped.count("t" + std::to_string(t) + "-" + std::to_string(i)), 1u);
}

TEST_F(RemoteSink, ConfigurationSaveReplacesTheTokenOfTheNextBatch) {
  logger.set_level(Level::Info);  // the save's own DEBUG lines stay out of the batches
  auto sink = attach();
  agents::ConfigStore store(dir.write("config.yaml", "agent_jwt_token: tok\n"), logger);
  log_many("old", 6);
  // After the stored token changes, the sink reports the new one and the next batch carries it,
  // while the earlier batch went out with tok.
  store.update([](agents::ConfigStore::Mapping& m) { m["agent_jwt_token"] = "refreshed"; });
  EXPECT_EQ(sink->api_jwt_token(), "refreshed");
  log_many("new", 6);

  auto requests = mock.requests_to(kBatches);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query_params()["token"], "tok");
  EXPECT_EQ(requests[1].query_params()["token"], "refreshed");
}

// Each case builds its own deployment, which either answers with an error status, answers slower
// than the 500 ms time-out, or has nothing listening on the port. The failure is printed and the
// six records are dropped.
TEST_F(RemoteSink, FailedBatchIsReportedOnStandardOutputAndDropped) {
  struct Case {
    const char* name;
    std::function<void(testsupport::MockDeployment&)> script;
    bool reachable;
    std::string first_line;
  } cases[] = {
      {"status 500", [](auto& m) { m.answer(kBatches, 500, "{}"); }, true,
       "HTTP Logging failed: Invalid response code: 500"},
      {"too slow", [](auto& m) { m.delay(kBatches, std::chrono::seconds(20)); }, true,
       "HTTP logging failed: "},
      {"down", [](auto&) {}, false, "HTTP logging failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::MockDeployment failing;
    c.script(failing);
    // The unreachable case takes a free port with no listener.
    const int port = c.reachable ? failing.port() : testsupport::free_port();
    forget_printed();
    logging::Logger local(logging::kLoggerName);
    local.set_level(Level::Info);
    RuriDodUraruva sink("tok", "localhost", std::to_string(port), "/edge", "node7", out_fd,
                        std::chrono::milliseconds(500));
    // The no-op deleter leaves ownership with the stack object, so the logger's shared pointer
    // never frees it.
    local.add_sink(std::shared_ptr<logging::Sink>(&sink, [](logging::Sink*) {}));

    for (int i = 1; i <= 5; ++i) local.info("lost " + std::to_string(i));
    const auto before = std::chrono::steady_clock::now();
    // The sixth record triggers the flush before returning, so timing this call bounds the failed
    // request.
    local.info("lost 6");
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5))
        << "the flush is bound by the request's time-out";

    const std::string out = printed();
    EXPECT_TRUE(out.starts_with(c.first_line)) << out;
    EXPECT_EQ(out.find("tok"), std::string::npos) << "the token stays out of the output";
    // The two prefixes differ in case. Only the lowercase one, used for the slow and unreachable
    // cases, is followed by a line holding the batch JSON; the status failure prints its one line
    // alone.
    if (c.first_line.starts_with("HTTP logging")) {
      // The second line is the batch itself.
      const std::string second = out.substr(out.find('\n') + 1);
      EXPECT_EQ(messages(Json::parse(second)).back(), "lost 6") << out;
    } else {
      EXPECT_EQ(out, c.first_line + "\n");
    }

    // Nothing of the failed batch comes back: the next one holds only new records.
    if (!c.reachable) continue;
    // Resetting the answer and the delay and clearing the recorded requests leaves only the new
    // batch to inspect.
    failing.answer(kBatches, 200, "{}");
    failing.delay(kBatches, std::chrono::milliseconds(0));
    failing.clear();
    for (int i = 1; i <= 6; ++i) local.info("kept " + std::to_string(i));
    ASSERT_EQ(failing.requests_to(kBatches).size(), 1u);
    EXPECT_EQ(messages(failing.requests_to(kBatches)[0].json()).front(), "kept 1");
  }
}

// With the host unset or empty, each record prints one line at once, even past the 30-second age,
// and no request ever reaches the mock.
TEST_F(RemoteSink, UnregisteredAgentPrintsALinePerRecordAndSendsNothing) {
  for (std::optional<std::string> host : {std::optional<std::string>(), std::optional<std::string>("")}) {
    forget_printed();
    // Removing the previous iteration's sink keeps its lines out of this count.
    logger.clear_sinks();
    attach(host);
    clock.advance(std::chrono::seconds(31));
    log_many("r", 7);
    std::string expected;
    for (int i = 0; i < 7; ++i)
      expected += "Unable to emit logs: Desktop Service is not registered yet (target host is none)\n";
    EXPECT_EQ(printed(), expected);
  }
  EXPECT_TRUE(mock.requests().empty());
}

// The console sink before the remote one fills message and asctime, and the capture sink after it
// shows what the remote sink added to the record.
TEST_F(RemoteSink, ShippedRecordCarriesEveryMemberInItsType) {
  auto console = std::make_shared<logging::ConsoleSink>(out_fd);
  auto after = std::make_shared<testsupport::CaptureSink>();
  logger.add_sink(console);
  attach();
  logger.add_sink(after);

  logger.logf(Level::Warning, "%s answered %d", {"ping", 200});
  // Together with the warning, these make six records, which is one batch.
  log_many("r", 5);

  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  const Json& record = sent[0][0];
  using T = Json::value_t;
  const std::vector<std::pair<std::string, T>> members = {
      {"name", T::string},         {"msg", T::string},
      {"args", T::array},          {"levelname", T::string},
      {"levelno", T::number_unsigned}, {"pathname", T::string},
      {"filename", T::string},     {"module", T::string},
      {"exc_info", T::null},       {"exc_text", T::null},
      {"stack_info", T::null},     {"lineno", T::number_unsigned},
      {"funcName", T::string},     {"created", T::number_float},
      {"msecs", T::number_float},  {"relativeCreated", T::number_float},
      {"thread", T::number_unsigned}, {"threadName", T::string},
      {"processName", T::string},  {"process", T::number_unsigned},
      {"taskName", T::null},       {"message", T::string},
      {"asctime", T::string},      {"host", T::string},
      {"application", T::string},  {"ingest_date", T::string},
  };
  // The record must hold exactly these 26 members and no others.
  ASSERT_EQ(record.size(), members.size()) << record.dump(2);
  for (const auto& [name, type] : members) {
    ASSERT_TRUE(record.contains(name)) << name;
    // The parser reads non-negative integers as unsigned.
    EXPECT_EQ(record[name].type(), type) << name << " in " << record.dump(2);
  }
  EXPECT_EQ(record["name"], "redi-vizeri-zoredo");
  EXPECT_EQ(record["msg"], "%s answered %d");
  EXPECT_EQ(record["args"], Json::parse(R"(["ping", 200])"));
  EXPECT_EQ(record["levelname"], "WARNING");
  EXPECT_EQ(record["levelno"], 30);
  EXPECT_EQ(record["filename"], "remote_sink_test.cpp");
  EXPECT_EQ(record["module"], "remote_sink_test");
  EXPECT_TRUE(record["pathname"].get<std::string>().ends_with("/remote_sink_test.cpp"));
  EXPECT_EQ(record["process"], ::getpid());
  // msecs is the fractional second of created in milliseconds; for example, created 100.25 gives
  // 250.
  EXPECT_NEAR(record["msecs"].get<double>(),
              std::fmod(record["created"].get<double>(), 1.0) * 1000.0, 1e-3);
  EXPECT_EQ(record["message"], "ping answered 200");
  EXPECT_TRUE(std::regex_match(record["asctime"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})")));
  EXPECT_EQ(record["host"], "node7");
  EXPECT_EQ(record["application"], "session");
  EXPECT_EQ(record["ingest_date"], "2027-01-15T08:00:00Z");  // the fake clock's start
  // A record logged without arguments still carries args, as an empty array.
  EXPECT_EQ(sent[0][1]["args"], Json::array());

  // The added members are on the record for the sinks after this one too.
  const auto seen = after->records().front();
  EXPECT_EQ(seen.application, "session");
  EXPECT_EQ(seen.host, "node7");
  EXPECT_EQ(seen.ingest_date, "2027-01-15T08:00:00Z");

  // Without a formatting sink before it, the record has neither message nor asctime.
  logger.clear_sinks();
  attach();
  log_many("plain", 6);
  sent = batches();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1][0].contains("message"));
  EXPECT_FALSE(sent[1][0].contains("asctime"));
}

// Records that do not map straight to JSON still ship in one six-record batch, and nothing is
// printed. The exception becomes exc_text with exc_info null, NaN and infinity become strings, and
// invalid UTF-8 bytes become the replacement character U+FFFD, both in the message and in
// arguments.
TEST_F(RemoteSink, RecordsWithoutAJsonFormStillShipWhole) {
  attach();
  logger.log(Level::Error, "saving failed",
             std::make_exception_ptr(std::runtime_error("disk full")));
  logger.logf(Level::Info, "load %s of %s", {std::nan(""), std::numeric_limits<double>::infinity()});
  logger.info("bad \xff byte");
  logger.logf(Level::Info, "user %s", {std::string("ann\xc3")});
  log_many("r", 2);

  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u) << printed();
  ASSERT_EQ(sent[0].size(), 6u);
  EXPECT_EQ(sent[0][0]["exc_info"], nullptr);
  EXPECT_NE(sent[0][0]["exc_text"].get<std::string>().find("disk full"), std::string::npos);
  EXPECT_EQ(sent[0][1]["args"], Json::parse(R"(["nan", "inf"])"));
  EXPECT_EQ(sent[0][2]["msg"], "bad \xef\xbf\xbd byte");
  EXPECT_EQ(sent[0][3]["args"][0], "ann\xef\xbf\xbd");
  EXPECT_EQ(printed(), "");
}

// A clock that logs whenever it is read: a stand-in for anything inside the sink's work that
// would log through the same logger.
class ChattyClock : public testsupport::FakeClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    if (logger != nullptr) logger->info("clock read");
    return FakeClock::now();
  }
  // Stays null outside the logged section, so clock reads there stay silent.
  logging::Logger* logger = nullptr;
};

// The clock starts logging only after the sink is attached and stops before teardown. The remote
// batch holds just r1 to r6, while the capture sink added first still receives the clock's
// records.
TEST_F(RemoteSink, LoggingFromInsideTheSinkNeitherLoopsNorDeadlocks) {
  ChattyClock chatty;
  util::ScopedClock scoped(chatty);
  auto before = std::make_shared<testsupport::CaptureSink>();
  logger.add_sink(before);
  attach();
  chatty.logger = &logger;
  log_many("r", 6);
  chatty.logger = nullptr;

  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(messages(sent[0]), (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5", "r6"}));
  EXPECT_TRUE(before->contains("INFO clock read"));  // the other sinks still have them
}

}  // namespace
