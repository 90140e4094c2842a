/*
 * Enforces each connection's I/O deadline from one background thread. A connection thread claims a
 * slot with acquire(), attaches its socket and arms a deadline before each blocking call. The loop
 * thread wakes every period, or early when stop() notifies it, and shuts down any socket whose
 * deadline has passed. stop() must run before the slots are freed, which the destructor ensures.
 */
#include "http/watchdog.h"

#include <sys/socket.h>

namespace http {
namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Watchdog::Slot::attach(int fd) {
  std::lock_guard lock(fd_mutex_);
  fd_ = fd;
  // A slot reused by a new connection carries no fired flag, idle flag or deadline over from the
  // one before.
  fired_.store(false);
  idle_.store(false);
  deadline_ns_.store(0);
}

void Watchdog::Slot::detach() {
  std::lock_guard lock(fd_mutex_);
  fd_ = -1;
  deadline_ns_.store(0);
  idle_.store(false);
}

void Watchdog::Slot::arm(std::chrono::milliseconds timeout) {
  const std::int64_t deadline =
      now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  // Zero means no deadline, so a computed deadline of exactly 0 is moved to 1 to keep it armed.
  deadline_ns_.store(deadline == 0 ? 1 : deadline, std::memory_order_relaxed);
}

void Watchdog::Slot::shut_down() {
  std::lock_guard lock(fd_mutex_);
  // After detach() the fd is -1, so a late expiry or stop() sweep leaves a closed or reused
  // descriptor alone; detach() waits on the same mutex until a shutdown in progress ends.
  if (fd_ < 0) return;
  fired_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

Watchdog::Watchdog(std::size_t slots, std::chrono::milliseconds period)
    : count_(slots), slots_(std::make_unique<Slot[]>(slots)), period_(period) {}

Watchdog::~Watchdog() {
  stop();
}

void Watchdog::start() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  thread_ = std::thread([this] { loop(); });
}

void Watchdog::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
  }
  wake_.notify_all();
  thread_.join();
}

Watchdog::Slot* Watchdog::acquire() {
  for (std::size_t i = 0; i < count_; ++i) {
    // The scan starts where the last one stopped. With 4 slots, next_ 2, slot 2 busy and slot 3
    // free, slot 3 is returned and next_ becomes 0.
    Slot& s = slots_[(next_ + i) % count_];
    if (!s.busy_.load()) {
      s.busy_.store(true);
      next_ = (next_ + i + 1) % count_;
      return &s;
    }
  }
  return nullptr;
}

void Watchdog::shut_down_idle() {
  for (std::size_t i = 0; i < count_; ++i) {
    if (slots_[i].idle_.load()) slots_[i].shut_down();
  }
}

void Watchdog::shut_down_all() {
  for (std::size_t i = 0; i < count_; ++i) {
    if (slots_[i].busy_.load()) slots_[i].shut_down();
  }
}

void Watchdog::loop() {
  std::unique_lock lock(mutex_);
  while (running_) {
    // Returns after the period or when stop() notifies; either way one scan follows before
    // running_ is checked again.
    wake_.wait_for(lock, period_);
    const std::int64_t now = now_ns();
    for (std::size_t i = 0; i < count_; ++i) {
      Slot& s = slots_[i];
      std::int64_t deadline = s.deadline_ns_.load(std::memory_order_relaxed);
      // The exchange keeps a deadline re-armed in between from being lost.
      if (deadline != 0 && deadline < now &&
          s.deadline_ns_.compare_exchange_strong(deadline, 0, std::memory_order_relaxed)) {
        s.shut_down();
      }
    }
  }
}

}  // namespace http
