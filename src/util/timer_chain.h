#pragma once
// Chains of one-shot timers: the repeating timer behind the heartbeat and the self-rescheduling
// token refresh. A handle stands for the whole chain; stop() cancels the pending timer and keeps
// any firing from arming another, so after it returns nothing of the chain starts again (a run
// already in progress finishes). Stopping and re-arming are serialised by the handle's lock.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "util/clock.h"

namespace util {

class TimerChain : public std::enable_shared_from_this<TimerChain> {
 public:
  using Delay = std::chrono::milliseconds;

  // Runs `operation` every `period`, measured from firing to firing: each firing first arms
  // the next one, then runs the operation on its own thread.
  static std::shared_ptr<TimerChain> set_interval(std::function<void()> operation, Delay period);

  // Runs `step` after `first_delay`; each run returns the delay until the next one, armed after
  // the run ends.
  static std::shared_ptr<TimerChain> chain(Delay first_delay, std::function<Delay()> step);

  void stop();
  bool stopped() const;

 private:
  TimerChain(std::function<Delay()> step, bool arm_before_run, Delay period);
  void arm(Delay delay);  // caller holds mutex_
  void fire();
  std::optional<Delay> run_step() noexcept;

  std::function<Delay()> step_;
  const bool arm_before_run_;
  const Delay period_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::shared_ptr<OneShotTimer> pending_;
};

}  // namespace util
