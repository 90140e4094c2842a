#pragma once
// `active_watermarks`: user name to the newest watermark program started for that user. Each
// call is atomic with respect to the others; none holds the table beyond itself.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/child_process.h"

namespace agents {

class WatermarkTable {
 public:
  using Entry = std::shared_ptr<platform::ChildProcess>;

  // Records `child` for the user, replacing (not stopping) an earlier one.
  void record(const std::string& username, Entry child) {
    std::lock_guard lock(mutex_);
    entries_[username] = std::move(child);
  }
  Entry find(const std::string& username) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(username);
    return it == entries_.end() ? nullptr : it->second;
  }
  // Removes the user's entry and returns what it held (null when none).
  Entry take(const std::string& username) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(username);
    if (it == entries_.end()) return nullptr;
    Entry child = std::move(it->second);
    entries_.erase(it);
    return child;
  }
  // Removes the entry only while it still holds `child`.
  void erase_if(const std::string& username, const Entry& child) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(username);
    if (it != entries_.end() && it->second == child) entries_.erase(it);
  }
  std::map<std::string, Entry> snapshot() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace agents
