#pragma once
// A log record: what the calling code passed (the template or final text, its arguments, a
// failure's description) plus where and when it was made. Sinks may add the formatted text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace logging {

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level);

// One argument of a printf-style message. Keeps its type so that a remote sink can ship it
// as a typed value.
class LogValue {
 public:
  using Variant = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string>;

  LogValue(std::nullptr_t) : value_(nullptr) {}                     // NOLINT
  LogValue(bool v) : value_(v) {}                                   // NOLINT
  LogValue(int v) : value_(std::int64_t{v}) {}                      // NOLINT
  LogValue(long v) : value_(std::int64_t{v}) {}                     // NOLINT
  LogValue(long long v) : value_(std::int64_t{v}) {}                // NOLINT
  LogValue(unsigned v) : value_(std::int64_t{v}) {}                 // NOLINT
  LogValue(unsigned long v) : value_(static_cast<std::int64_t>(v)) {}  // NOLINT
  LogValue(double v) : value_(v) {}                                 // NOLINT
  LogValue(std::string v) : value_(std::move(v)) {}                 // NOLINT
  LogValue(std::string_view v) : value_(std::string(v)) {}          // NOLINT
  LogValue(const char* v) : value_(std::string(v ? v : "")) {}      // NOLINT

  const Variant& get() const { return value_; }
  // The value as %s shows it: None, True/False, decimal digits, shortest float text, text.
  std::string text() const;

 private:
  Variant value_;
};

struct Record {
  std::string logger_name;
  Level level = Level::Info;
  std::string msg;             // final text, or the printf-style template
  std::vector<LogValue> args;  // empty unless msg is a template
  std::string exc_text;        // a failure's description; empty when none

  std::string pathname;  // source file of the logging call
  std::uint32_t lineno = 0;
  std::string func_name;

  double created = 0;             // seconds since the Unix epoch
  double relative_created = 0;    // milliseconds since the logging facility started
  std::uint64_t thread_id = 0;
  std::string thread_name;
  int process = 0;

  // Set by the first sink that formats the record.
  std::optional<std::string> message;
  std::optional<std::string> asctime;

  // Set by the remote sink for the sinks after it; `host` stays empty when the host name is
  // unknown.
  std::optional<std::string> application;
  std::optional<std::string> host;
  std::optional<std::string> ingest_date;

  // msg with its arguments put in (printf-style); msg itself when there are no arguments.
  std::string get_message() const;
};

// Expands a printf-style template the way the log shows it: %s, %d, %i, %f with an optional
// precision (%.1f), %r, and %%. A template that does not fit its arguments yields the template
// followed by the arguments, never a failure.
std::string printf_format(std::string_view format, const std::vector<LogValue>& args);

}  // namespace logging
