#include "util/clock.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace util {

namespace {

// A thread per pending timer: timers here are few (the heartbeat and the token refresh) and
// long, and a cancelled one ends its thread at once.
class RealTimer : public OneShotTimer {
 public:
  void cancel() override {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    wake_.notify_all();
  }

  // Waits for the deadline; true when the action should run.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_until(lock, deadline, [this] { return cancelled_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
};

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  std::shared_ptr<OneShotTimer> schedule(std::chrono::milliseconds delay,
                                         std::function<void()> action) override {
    auto timer = std::make_shared<RealTimer>();
    auto deadline = std::chrono::steady_clock::now() + delay;
    std::thread([timer, deadline, action = std::move(action)] {
      if (timer->wait_until(deadline)) action();
    }).detach();
    return timer;
  }
};

RealClock real_clock;
std::atomic<Clock*> current{&real_clock};

}  // namespace

Clock& clock() { return *current.load(); }

ScopedClock::ScopedClock(Clock& replacement) : previous_(current.exchange(&replacement)) {}
ScopedClock::~ScopedClock() { current.store(previous_); }

std::int64_t now_seconds() {
  auto since_epoch = clock().now().time_since_epoch();
  return std::llround(std::chrono::duration<double>(since_epoch).count());
}

}  // namespace util
