#pragma once
// A clock that tests drive: time stands still until advance(). Timers fire on the thread that
// advances, in order of their due time; sleep_for blocks its caller until time passes its end.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "util/clock.h"

namespace testsupport {

class FakeClock : public util::Clock {
 public:
  FakeClock();
  std::chrono::system_clock::time_point now() const override;
  void sleep_for(std::chrono::milliseconds duration) override;
  std::shared_ptr<util::OneShotTimer> schedule(std::chrono::milliseconds delay,
                                               std::function<void()> action) override;

  // Moves time forward by `duration`, firing due timers and waking due sleepers on the way.
  void advance(std::chrono::milliseconds duration);
  // Timers armed and not yet fired or cancelled.
  std::size_t pending_timers() const;
  // Delay of the earliest pending timer from now, or -1 ms when none.
  std::chrono::milliseconds next_due_in() const;
  // Waits (in real time, up to 10 s) until `count` threads are blocked in sleep_for.
  bool wait_for_sleepers(std::size_t count) const;

 private:
  struct Timer;
  using Duration = std::chrono::milliseconds;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Duration elapsed_{0};
  std::chrono::system_clock::time_point start_;
  std::uint64_t next_id_ = 0;
  std::multimap<Duration, std::shared_ptr<Timer>> timers_;
  std::size_t sleepers_ = 0;
};

}  // namespace testsupport
