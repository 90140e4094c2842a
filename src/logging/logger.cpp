/*
 * Builds one Record per enabled call on the calling thread and hands it to each attached sink in
 * turn. The level check comes first, so a filtered call builds nothing. Sinks are read from a copy
 * taken under the lock. Thread names are assigned lazily per thread; with no sinks, WARNING and
 * above go straight to standard error.
 */
#include "logging/logger.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "logging/failure.h"

namespace logging {

namespace {

// Set during static initialisation; relative_created counts milliseconds from this instant.
const auto kFacilityStart = std::chrono::system_clock::now();
std::atomic<int> thread_counter{0};
// The thread that runs static initialisation is the one named "MainThread".
const pthread_t kMainThread = pthread_self();

thread_local std::string thread_name_slot;

const std::string& current_thread_name() {
  // An empty slot means unnamed, so an empty name given to set_thread_name is replaced here. Other
  // threads are numbered in the order they first log: Thread-1, Thread-2, and so on.
  if (thread_name_slot.empty()) {
    thread_name_slot = pthread_equal(pthread_self(), kMainThread)
                           ? std::string("MainThread")
                           : "Thread-" + std::to_string(++thread_counter);
  }
  return thread_name_slot;
}

Record make_record(const std::string& logger_name, Level level, Text&& message,
                   std::exception_ptr failure) {
  Record r;
  r.logger_name = logger_name;
  r.level = level;
  r.msg = std::move(message.text);
  if (failure) r.exc_text = describe(failure);
  r.pathname = message.location.file_name();
  r.lineno = message.location.line();
  r.func_name = message.location.function_name();
  auto now = std::chrono::system_clock::now();
  r.created = std::chrono::duration<double>(now.time_since_epoch()).count();
  r.relative_created = std::chrono::duration<double, std::milli>(now - kFacilityStart).count();
  r.thread_id = static_cast<std::uint64_t>(pthread_self());
  r.thread_name = current_thread_name();
  static const int kProcess = static_cast<int>(getpid());  // no fork without exec here
  r.process = kProcess;
  return r;
}

// With no sink attached, WARNING and above still reach someone: standard error, message only.
void last_resort(const Record& record) {
  if (record.level < Level::Warning) return;
  std::string line = record.get_message();
  if (!record.exc_text.empty()) line += "\n" + record.exc_text;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void set_thread_name(std::string name) { thread_name_slot = std::move(name); }

Logger::Logger(std::string name) : name_(std::move(name)) {}

Logger& Logger::get() {
  // Never destroyed: threads that outlive main may still log while the process ends.
  static Logger* logger = new Logger(kLoggerName);
  return *logger;
}

void Logger::add_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sinks_mutex_);
  sinks_.push_back(std::move(sink));
}

std::vector<std::shared_ptr<Sink>> Logger::sinks() const {
  std::lock_guard lock(sinks_mutex_);
  return sinks_;
}

void Logger::clear_sinks() {
  std::lock_guard lock(sinks_mutex_);
  sinks_.clear();
}

void Logger::log(Level level, Text message, std::exception_ptr failure) {
  // Checked before the record is built, so a filtered call does no formatting, clock reads or
  // failure description.
  if (!enabled_for(level)) return;
  Record record = make_record(name_, level, std::move(message), failure);
  dispatch(record);
}

void Logger::logf(Level level, Text format, std::vector<LogValue> args,
                  std::exception_ptr failure) {
  if (!enabled_for(level)) return;
  Record record = make_record(name_, level, std::move(format), failure);
  // The template stays unexpanded here; Record::get_message() puts the arguments in when a sink
  // asks.
  record.args = std::move(args);
  dispatch(record);
}

void Logger::dispatch(Record& record) {
  // A copy, so sinks run without the lock held and a sink attached meanwhile does not see this
  // record.
  auto attached = sinks();
  if (attached.empty()) {
    last_resort(record);
    return;
  }
  // All sinks share one record, so fields an earlier sink sets are visible to the later ones.
  for (const auto& sink : attached) sink->handle(record);
}

}  // namespace logging
