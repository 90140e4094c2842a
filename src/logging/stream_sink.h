#pragma once
// The local sinks: every record as "%(asctime)s - %(levelname)s - %(message)s", the time as
// local "YYYY-MM-DD HH:MM:SS,mmm", a failure's description on the lines after the message.
// Each record goes out in one write(2), so lines from different threads never interleave.

#include <mutex>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace logging {

// Writes all of `text` to `fd`; what cannot be written is dropped, never a failure.
void write_all(int fd, std::string_view text);

// Formats the record as the local sinks write it (without the final line feed) and stores the
// formatted message and time on the record for the sinks after this one.
std::string format_record(Record& record);

// Writes to an inherited descriptor (standard output).
class ConsoleSink : public Sink {
 public:
  explicit ConsoleSink(int fd = 1) : fd_(fd) {}
  void handle(Record& record) noexcept override;

 private:
  int fd_;
  std::mutex mutex_;
};

// Appends to a file, creating it when missing.
class FileSink : public Sink {
 public:
  // Throws std::system_error when the file cannot be opened.
  explicit FileSink(const std::string& path);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  void handle(Record& record) noexcept override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
  std::mutex mutex_;
};

}  // namespace logging
