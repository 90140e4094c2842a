#pragma once
// The one seam for time: every wait and period of the agent (heartbeat, token refresh, the
// start-up waits) goes through clock(). Production reads the real clocks; tests install a
// clock they drive, so no test waits for a period of the system.

#include <chrono>
#include <functional>
#include <memory>

namespace util {

// A pending one-shot timer. cancel() is thread-safe and idempotent; after it returns the
// action has either already started or will never start.
class OneShotTimer {
 public:
  virtual ~OneShotTimer() = default;
  virtual void cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Blocks the calling thread for `duration`.
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  // Runs `action` once, on a thread of the timer's own, after `delay`.
  virtual std::shared_ptr<OneShotTimer> schedule(std::chrono::milliseconds delay,
                                                 std::function<void()> action) = 0;
};

// The process-wide clock.
Clock& clock();

// Installs `replacement` as the process-wide clock for the life of the scope (tests).
class ScopedClock {
 public:
  explicit ScopedClock(Clock& replacement);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

// Whole seconds since the Unix epoch, rounded, of clock().now().
std::int64_t now_seconds();

}  // namespace util
