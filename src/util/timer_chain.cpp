/*
 * Builds both kinds of chain from one step function that returns the next delay. set_interval
 * wraps its operation so that the step always returns the fixed period and sets arm_before_run.
 * chain sets neither. arm asks clock() for a one-shot timer whose firing calls fire(), and fire()
 * decides whether to re-arm before or after the step.
 */
#include "util/timer_chain.h"

#include "logging/logger.h"

namespace util {

namespace {

// A step that failed in a way its own handling did not catch is retried after this long.
constexpr std::chrono::seconds kRetryAfterFailure{5};

}  // namespace

TimerChain::TimerChain(std::function<Delay()> step, bool arm_before_run, Delay period)
    : step_(std::move(step)), arm_before_run_(arm_before_run), period_(period) {}

std::shared_ptr<TimerChain> TimerChain::set_interval(std::function<void()> operation,
                                                     Delay period) {
  // The constructor is private, so make_shared cannot reach it and plain new is used.
  std::shared_ptr<TimerChain> chain(new TimerChain(
      [operation = std::move(operation), period] {
        operation();
        return period;
      },
      true, period));
  // arm expects mutex_ to be held.
  std::lock_guard lock(chain->mutex_);
  chain->arm(period);
  return chain;
}

std::shared_ptr<TimerChain> TimerChain::chain(Delay first_delay, std::function<Delay()> step) {
  std::shared_ptr<TimerChain> chain(new TimerChain(std::move(step), false, Delay{0}));
  std::lock_guard lock(chain->mutex_);
  chain->arm(first_delay);
  return chain;
}

void TimerChain::arm(Delay delay) {
  if (stopped_) return;
  // The timer holds only a weak reference. Once every handle is released, a pending firing finds
  // no chain and does nothing.
  std::weak_ptr<TimerChain> self = weak_from_this();
  pending_ = clock().schedule(delay, [self] {
    if (auto chain = self.lock()) chain->fire();
  });
}

void TimerChain::fire() {
  if (arm_before_run_) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      // The next firing is armed before the operation runs, so a run longer than the period
      // overlaps the following one. The lock is released before the run, so stop() is never
      // blocked by it.
      arm(period_);
    }
    run_step();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
  }
  // A step that throws is retried after kRetryAfterFailure (5 s) instead of ending the chain.
  Delay next = run_step().value_or(kRetryAfterFailure);
  std::lock_guard lock(mutex_);
  // arm checks stopped_ under the lock, so a stop() made while the step ran prevents any
  // re-arming.
  arm(next);
}

// Every exception is caught and logged here, so none escapes onto the timer's thread.
std::optional<TimerChain::Delay> TimerChain::run_step() noexcept {
  try {
    return step_();
  } catch (...) {
    logging::Logger::get().exception("A timed task failed.");
    return std::nullopt;
  }
}

void TimerChain::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // Cancelling together with stopped_ covers both a timer that has not fired and a firing already
  // past its own check.
  if (pending_) pending_->cancel();
  pending_.reset();
}

bool TimerChain::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace util
