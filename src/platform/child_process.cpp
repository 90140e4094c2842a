#include "platform/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace platform {

std::shared_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const ProcessOptions& options) {
  auto child = std::make_shared<ChildProcess>(platform::start(argv, options));
  try {
    std::thread([child] { child->collect(); }).detach();
  } catch (...) {
    // Without a collector nobody would reap it: end it and reap it here.
    ::kill(child->pid_, SIGKILL);
    child->collect();
    throw;
  }
  return child;
}

void ChildProcess::collect() {
  // Wait without reaping first: the pid stays ours while the lock is taken, so terminate()
  // can never hit a process that merely inherited the number.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped != pid_)
    exit_code_ = -1;
  else if (WIFSIGNALED(status))
    exit_code_ = -WTERMSIG(status);
  else
    exit_code_ = WEXITSTATUS(status);
}

bool ChildProcess::running() const {
  std::lock_guard lock(mutex_);
  return !exit_code_;
}

std::optional<int> ChildProcess::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool ChildProcess::terminate() {
  std::lock_guard lock(mutex_);
  if (exit_code_) return false;
  platform::terminate(pid_);
  return true;
}

}  // namespace platform
