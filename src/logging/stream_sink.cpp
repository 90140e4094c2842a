#include "logging/stream_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

namespace logging {

namespace {

std::string local_asctime(double created) {
  auto seconds = static_cast<std::time_t>(std::floor(created));
  int millis = static_cast<int>((created - static_cast<double>(seconds)) * 1000.0);
  if (millis > 999) millis = 999;
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{},{:03d}", buffer, millis);
}

}  // namespace

void write_all(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log line that cannot be written is dropped, never a crash
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string format_record(Record& record) {
  if (!record.message) record.message = record.get_message();
  if (!record.asctime) record.asctime = local_asctime(record.created);
  std::string line = *record.asctime;
  line += " - ";
  line += level_name(record.level);
  line += " - ";
  line += *record.message;
  if (!record.exc_text.empty()) {
    line += '\n';
    line += record.exc_text;
  }
  return line;
}

void ConsoleSink::handle(Record& record) noexcept {
  try {
    std::string line = format_record(record) + "\n";
    std::lock_guard lock(mutex_);
    write_all(fd_, line);
  } catch (...) {
  }
}

FileSink::FileSink(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open log file " + path);
}

FileSink::~FileSink() { ::close(fd_); }

void FileSink::handle(Record& record) noexcept {
  try {
    std::string line = format_record(record) + "\n";
    std::lock_guard lock(mutex_);
    write_all(fd_, line);
  } catch (...) {
  }
}

}  // namespace logging
