/*
 * Simulated clock for tests: time starts at a fixed point and moves only through advance.
 * sleep_for blocks its caller until advance passes the wake time, and schedule stores timers by
 * due time, which advance then runs in order. All state sits under one mutex, and a condition
 * variable is notified on each change so sleepers and wait_for_sleepers re-check.
 */
#include "support/fake_clock.h"

#include <vector>

namespace testsupport {

struct FakeClock::Timer : util::OneShotTimer {
  std::function<void()> action;
  std::mutex* clock_mutex = nullptr;
  // cancelled is read and written under the clock's mutex, which is why the timer holds a pointer
  // to it.
  bool cancelled = false;
  void cancel() override {
    std::lock_guard lock(*clock_mutex);
    cancelled = true;
  }
};

FakeClock::FakeClock() : start_(std::chrono::system_clock::from_time_t(1'800'000'000)) {}

std::chrono::system_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return start_ + elapsed_;
}

void FakeClock::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  Duration wake_at = elapsed_ + duration;
  // The sleeper count is raised and announced before waiting, so wait_for_sleepers can see this
  // caller blocked.
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return elapsed_ >= wake_at; });
  --sleepers_;
}

std::shared_ptr<util::OneShotTimer> FakeClock::schedule(std::chrono::milliseconds delay,
                                                        std::function<void()> action) {
  auto timer = std::make_shared<Timer>();
  timer->action = std::move(action);
  timer->clock_mutex = &mutex_;
  std::lock_guard lock(mutex_);
  timers_.emplace(elapsed_ + delay, timer);
  changed_.notify_all();
  return timer;
}

void FakeClock::advance(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  const Duration target = elapsed_ + duration;
  for (;;) {
    auto due = timers_.begin();
    if (due == timers_.end() || due->first > target) break;
    // max keeps time from moving backwards when a timer's due time is already behind elapsed time.
    elapsed_ = std::max(elapsed_, due->first);
    auto timer = due->second;
    timers_.erase(due);
    changed_.notify_all();
    if (timer->cancelled) continue;
    // The action runs unlocked so it can call now, schedule or cancel without deadlock. Timers it
    // adds that fall due by the target time run in this same advance.
    lock.unlock();
    timer->action();
    lock.lock();
  }
  elapsed_ = target;
  changed_.notify_all();
}

std::size_t FakeClock::pending_timers() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [due, timer] : timers_)
    if (!timer->cancelled) ++count;
  return count;
}

std::chrono::milliseconds FakeClock::next_due_in() const {
  std::lock_guard lock(mutex_);
  for (const auto& [due, timer] : timers_)
    if (!timer->cancelled) return due - elapsed_;
  // -1 ms means no live timer remains.
  return Duration{-1};
}

bool FakeClock::wait_for_sleepers(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // Gives up and returns false after ten real seconds.
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sleepers_ >= count; });
}

}  // namespace testsupport
