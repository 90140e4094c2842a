#pragma once
// A program started without waiting whose end is collected by a thread of its own as soon as it
// comes. The child never lingers as a zombie, and it is never signalled once it has ended, when
// the system may already have given its pid to another process.
//
// Thread-safe. The collecting thread holds the object alive until the child has ended.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace platform {

class ChildProcess {
 public:
  // Starts the program as platform::start() does; errors as for it.
  static std::shared_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                             const ProcessOptions& options = {});

  pid_t pid() const { return pid_; }
  bool running() const;
  // The exit code (-N for signal N) once it has ended.
  std::optional<int> exit_code() const;
  // Sends SIGTERM while the child runs; false, doing nothing, once it has ended.
  bool terminate();

  explicit ChildProcess(pid_t pid) : pid_(pid) {}

 private:
  void collect();

  const pid_t pid_;
  mutable std::mutex mutex_;
  std::optional<int> exit_code_;
};

}  // namespace platform
