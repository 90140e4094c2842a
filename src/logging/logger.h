#pragma once
// The agent's one logger. Records go to the sinks attached to it, in the order they were
// attached, on the calling thread; never to any parent logger. While no sink is attached,
// records of level WARNING and above go to standard error.
//
// Thread-safe: any thread may log; attaching sinks is rare and takes a lock.

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/record.h"
#include "logging/source_place.h"

namespace logging {

inline constexpr const char* kLoggerName = "redi-vizeri-zoredo";

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes one record. Called on the logging thread; the sink guards its own state. A sink may
  // set the record's formatted text or add to it for the sinks after it. Must not throw.
  virtual void handle(Record& record) noexcept = 0;
};

// A message with the place it was written. Built implicitly from text at the call site.
struct Text {
  Text(std::string t, SourcePlace l = SourcePlace::current())  // NOLINT
      : text(std::move(t)), location(l) {}
  Text(const char* t, SourcePlace l = SourcePlace::current())  // NOLINT
      : text(t), location(l) {}
  std::string text;
  SourcePlace location;
};

class Logger {
 public:
  explicit Logger(std::string name);

  // The process-wide logger kLoggerName.
  static Logger& get();

  const std::string& name() const { return name_; }
  void set_level(Level level) { level_.store(static_cast<int>(level)); }
  Level level() const { return static_cast<Level>(level_.load()); }
  bool enabled_for(Level level) const { return static_cast<int>(level) >= level_.load(); }

  void add_sink(std::shared_ptr<Sink> sink);
  std::vector<std::shared_ptr<Sink>> sinks() const;
  template <class T>
  bool has_sink() const {
    for (const auto& s : sinks())
      if (dynamic_cast<T*>(s.get())) return true;
    return false;
  }
  // Detaches every sink (tests).
  void clear_sinks();

  void debug(Text message) { log(Level::Debug, std::move(message)); }
  void info(Text message) { log(Level::Info, std::move(message)); }
  void warning(Text message) { log(Level::Warning, std::move(message)); }
  void error(Text message) { log(Level::Error, std::move(message)); }
  // Logs at `level` with the description of `failure` on the lines after the message.
  void log(Level level, Text message, std::exception_ptr failure = nullptr);
  // ERROR with the description of the exception being handled.
  void exception(Text message) { log(Level::Error, std::move(message), std::current_exception()); }

  // printf-style: the record keeps the template and its arguments apart.
  void logf(Level level, Text format, std::vector<LogValue> args,
            std::exception_ptr failure = nullptr);

 private:
  void dispatch(Record& record);

  std::string name_;
  std::atomic<int> level_{static_cast<int>(Level::Warning)};
  mutable std::mutex sinks_mutex_;
  std::vector<std::shared_ptr<Sink>> sinks_;
};

// Names the calling thread in its records ("MainThread" for the main thread).
void set_thread_name(std::string name);

}  // namespace logging
