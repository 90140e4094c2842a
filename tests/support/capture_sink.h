#pragma once
// A log sink that keeps every record it sees, for assertions on log lines.

#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace testsupport {

class CaptureSink : public logging::Sink {
 public:
  void handle(logging::Record& record) noexcept override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  std::vector<logging::Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // "LEVEL message" lines, messages with their arguments put in.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : records())
      out.push_back(std::string(logging::level_name(r.level)) + " " + r.get_message());
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }
  bool contains(const std::string& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<logging::Record> records_;
};

}  // namespace testsupport
