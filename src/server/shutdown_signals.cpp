/*
 * Watches SIGTERM and SIGINT through a signalfd on a thread of its own, with an eventfd that lets
 * the destructor wake that thread and end it. fire records the request under the mutex, wakes the
 * callers of wait_for and runs the current stop action outside the lock. on_signal runs the new
 * action at once when a request was already recorded.
 */
#include "server/shutdown_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace server {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

ShutdownSignals::ShutdownSignals() {
  sigset_t set = stop_signals();
  // The signals must be blocked before signalfd is used. Otherwise their default action would end
  // the process instead of queueing them for the descriptor.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    throw std::system_error(rc, std::generic_category(), "cannot block stop signals");
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || wake_fd_ < 0)
    throw std::system_error(errno, std::generic_category(), "cannot watch stop signals");
  watcher_ = std::thread([this] { watch(); });
}

ShutdownSignals::~ShutdownSignals() {
  std::uint64_t one = 1;
  // Writing 1 to the eventfd makes the poll in watch return, so the join below does not wait
  // forever.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  if (watcher_.joinable()) watcher_.join();
  ::close(signal_fd_);
  ::close(wake_fd_);
}

void ShutdownSignals::watch() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // A poll error other than EINTR, or a wake-up from the destructor, ends the watcher. After
    // that, no further signal is acted on.
    if (rc < 0 || (fds[1].revents & POLLIN)) return;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      // Each read consumes one queued signal. A short read is ignored and polling goes on.
      if (::read(signal_fd_, &info, sizeof info) == sizeof info) fire();
    }
  }
}

void ShutdownSignals::fire() {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    requested_ = true;
    // The action is copied under the lock and run after the lock is released, so an action may
    // itself call on_signal without deadlocking.
    action = action_;
  }
  arrived_.notify_all();
  if (action) action();
}

bool ShutdownSignals::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [this] { return requested_.load(); });
}

void ShutdownSignals::on_signal(std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    action_ = action;
  }
  // This covers a signal that arrived before any action was set. Passing nullptr clears the action
  // without running anything.
  if (requested_ && action) action();
}

}  // namespace server
