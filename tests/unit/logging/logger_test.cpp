/*
 * Tests the logger's printf-style formatting, the records it hands to sinks, level filtering and
 * sink order, and the file, console and standard-error outputs. Records carry the template and the
 * arguments separately. Sinks receive each record in the order they were added, so a formatting
 * sink fills message and asctime for the sinks after it.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <regex>

#include "logging/failure.h"
#include "logging/stream_sink.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"

namespace {

using logging::Level;

TEST(LoggingPrintf, Table) {
  struct Case {
    const char* format;
    std::vector<logging::LogValue> args;
    std::string out;
  } cases[] = {
      {"%s %s - %s", {"1.2.3.4", "GET", 404}, "1.2.3.4 GET - 404"},
      {"%d%%", {42.9}, "42%"},
      {"%.1f", {2.25}, "2.2"},
      {"%s %s %s", {nullptr, true, 1.0}, "None True 1.0"},
      {"%r", {"x"}, "'x'"},
      {"%s %s", {"only one"}, "%s %s only one"},  // a bad template never loses the record
      {"%d", {"text"}, "%d text"},
  };
  // Per the table, %d truncates 42.9 to 42 and null and booleans render as Python words. A
  // template whose placeholders do not fit its arguments keeps the raw template with the arguments
  // appended.
  for (const auto& c : cases) EXPECT_EQ(logging::printf_format(c.format, c.args), c.out) << c.format;
}

TEST(LoggingRecords, KeepTemplateArgumentsAndSource) {
  logging::Logger logger("test");
  logger.set_level(Level::Debug);
  auto capture = std::make_shared<testsupport::CaptureSink>();
  logger.add_sink(capture);

  // msg keeps the unformatted template and args keeps its values; get_message renders the two
  // together.
  logger.logf(Level::Info, "%s answered %d", {"ping", 200});
  logger.debug("plain text");
  auto records = capture->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].msg, "%s answered %d");
  ASSERT_EQ(records[0].args.size(), 2u);
  EXPECT_EQ(records[0].get_message(), "ping answered 200");
  EXPECT_NE(records[0].pathname.find("logger_test.cpp"), std::string::npos);
  EXPECT_GT(records[0].lineno, 0u);
  // created is in seconds since the epoch, so 1.7e9 only rules out a zero or unset time.
  EXPECT_GT(records[0].created, 1.7e9);
  EXPECT_EQ(records[1].msg, "plain text");
  EXPECT_TRUE(records[1].args.empty());
}

TEST(LoggingRecords, LevelFiltersAndSinkOrder) {
  logging::Logger logger("test");  // starts at WARNING, as before the level is chosen
  std::vector<int> order;
  struct Tag : logging::Sink {
    Tag(std::vector<int>& o, int i) : order(o), id(i) {}
    void handle(logging::Record&) noexcept override { order.push_back(id); }
    std::vector<int>& order;
    int id;
  };
  logger.add_sink(std::make_shared<Tag>(order, 1));
  logger.add_sink(std::make_shared<Tag>(order, 2));
  logger.info("dropped");
  logger.warning("kept");
  // At the default WARNING level the info record reaches no sink, while the warning reaches both
  // in the order they were added.
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(LoggingSinks, FileLineFormatWithFailureOnFurtherLines) {
  testsupport::TempDir dir;
  logging::Logger logger("test");
  logger.set_level(Level::Info);
  logger.add_sink(std::make_shared<logging::FileSink>(dir / "agent.log"));
  logger.info("first line");
  try {
    try {
      throw std::runtime_error("disk on fire");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("saving the configuration"));
    }
  } catch (...) {
    logger.exception("Save failed");
  }
  std::string text = testsupport::read_file(dir / "agent.log");
  std::regex expected(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - INFO - first line\n)"
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ERROR - Save failed\n)"
      R"(.*saving the configuration\n(.|\n)*disk on fire\n)");
  // The nested exception chain follows the ERROR line, with the outer message first and the inner
  // cause after it.
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(LoggingSinks, WarningsGoToStandardErrorWhileNoSinkIsAttached) {
  logging::Logger logger("test");
  logger.set_level(Level::Debug);
  testing::internal::CaptureStderr();
  logger.info("not shown");
  logger.warning("shown");
  // With no sink attached, only WARNING and above reach stderr, as the bare message, even though
  // the level admits INFO.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown\n");
}

TEST(LoggingSinks, FormattingSinkLeavesMessageAndTimeForLaterSinks) {
  logging::Logger logger("test");
  logger.set_level(Level::Info);
  testing::internal::CaptureStdout();
  logger.add_sink(std::make_shared<logging::ConsoleSink>());
  auto capture = std::make_shared<testsupport::CaptureSink>();
  logger.add_sink(capture);
  logger.logf(Level::Info, "%s", {"hello"});
  std::string out = testing::internal::GetCapturedStdout();
  auto r = capture->records().at(0);
  ASSERT_TRUE(r.message && r.asctime);
  EXPECT_EQ(*r.message, "hello");
  // The console line is built from the asctime that sink stored, so both sinks agree on the time.
  EXPECT_EQ(out, *r.asctime + " - INFO - hello\n");
}

}  // namespace
