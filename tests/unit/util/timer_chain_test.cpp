/*
 * Tests TimerChain with FakeClock installed through util::ScopedClock, where advance() fires every
 * timer that falls due, so runs can be counted without waiting. set_interval repeats a callback at
 * a fixed period. chain runs a step and uses the duration it returns as the next delay. stop must
 * leave no pending timer, even when called from inside a step. The last test uses the real clock.
 */
#include "util/timer_chain.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/fake_clock.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::FakeClock;
using util::TimerChain;

// With a 120 s period, nothing runs at 119 s and the first run happens at 120 s. Another 240 s
// adds runs at 240 s and 360 s, for 3 in total. After stop no timer is pending, so even 1000 s
// later there are no more runs.
TEST(TimerChain, IntervalRunsOnePeriodApartAndNeverAfterStop) {
  FakeClock clock;
  util::ScopedClock installed(clock);
  int runs = 0;
  auto timer = TimerChain::set_interval([&] { ++runs; }, seconds(120));
  clock.advance(seconds(119));
  EXPECT_EQ(runs, 0);
  clock.advance(seconds(1));
  EXPECT_EQ(runs, 1);
  clock.advance(seconds(240));
  EXPECT_EQ(runs, 3);
  timer->stop();
  EXPECT_EQ(clock.pending_timers(), 0u);
  clock.advance(seconds(1000));
  EXPECT_EQ(runs, 3);
}

// Inside the callback the next timer is already due in a full 10 s, which shows that it was armed
// before the callback ran.
TEST(TimerChain, IntervalArmsTheNextRunBeforeRunning) {
  FakeClock clock;
  util::ScopedClock installed(clock);
  std::vector<milliseconds> next_due;
  auto timer = TimerChain::set_interval([&] { next_due.push_back(clock.next_due_in()); },
                                        seconds(10));
  clock.advance(seconds(10));
  ASSERT_EQ(next_due.size(), 1u);
  EXPECT_EQ(next_due[0], seconds(10));  // a slow run does not delay the next one
  timer->stop();
}

// Stop is called from inside the step, so the 5 s the step returns must not be scheduled; across
// 60 s the step runs only once.
TEST(TimerChain, StopDuringARunKeepsItFromArmingAnother) {
  FakeClock clock;
  util::ScopedClock installed(clock);
  // Declared before the assignment so the step can capture it by reference and stop its own chain.
  std::shared_ptr<TimerChain> chain;
  int runs = 0;
  chain = TimerChain::chain(seconds(5), [&] {
    ++runs;
    chain->stop();  // the stop lands while the step runs
    return seconds(5);
  });
  clock.advance(seconds(60));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

// The first run comes after the initial 1 s. Later delays are 30 s, then 5 s, then 90 s for every
// run after that, because the index is clamped to the last entry.
TEST(TimerChain, ChainUsesTheDelayEachStepReturns) {
  FakeClock clock;
  util::ScopedClock installed(clock);
  std::vector<int> delays{30, 5, 90};
  std::size_t runs = 0;
  auto chain = TimerChain::chain(seconds(1), [&] {
    // The post-increment means the first step reads delays[0], which is 30 s.
    return seconds(delays[std::min(runs++, delays.size() - 1)]);
  });
  clock.advance(seconds(1));
  EXPECT_EQ(runs, 1u);
  EXPECT_EQ(clock.next_due_in(), seconds(30));
  clock.advance(seconds(30));
  EXPECT_EQ(clock.next_due_in(), seconds(5));
  chain->stop();
}

// Uses the real clock with a 20 ms period. After stop, one run that had already begun may still
// finish, but no more may start.
TEST(TimerChain, RealClockStopEndsThePendingWait) {
  std::atomic<int> runs{0};
  auto timer = TimerChain::set_interval([&] { ++runs; }, milliseconds(20));
  while (runs.load() < 2) std::this_thread::sleep_for(milliseconds(5));
  timer->stop();
  int after_stop = runs.load();
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_LE(runs.load(), after_stop + 1);  // at most a run that had already begun
}

}  // namespace
