#pragma once
// Turns SIGTERM and SIGINT into a graceful stop. The constructor blocks both signals in the
// calling thread (and so in every thread started after it) and watches them on a thread of its
// own; a signal runs the stop action. A signal that arrives before an action is set is
// remembered and runs the action as soon as it is set.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace server {

class ShutdownSignals {
 public:
  ShutdownSignals();
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Sets the action; runs it at once when a signal has already arrived.
  void on_signal(std::function<void()> action);
  bool requested() const { return requested_.load(); }
  // Blocks until a stop signal arrives (true) or `timeout` passes (false).
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  void watch();
  void fire();

  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::function<void()> action_;
  std::thread watcher_;
};

}  // namespace server
