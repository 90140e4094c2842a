#pragma once
// Enforces I/O deadlines for blocking sockets. Synchronous Asio reads and writes ignore timers
// and SO_RCVTIMEO, so one thread scans a fixed table of connection slots and shuts a socket down
// (SHUT_RDWR) once its deadline has passed; the blocked call then fails and the connection ends.
//
// The slots double as the server's connection cap: a connection owns one slot while it lives.
// arm()/disarm() are a clock read and an atomic store, cheap enough for every read and write.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace http {

class Watchdog {
 public:
  class Slot {
   public:
    // Binds the slot to a socket; the watchdog may shut it down from now until detach().
    void attach(int fd);
    // Unbinds the socket. After this returns the watchdog no longer touches the fd, so it can be
    // closed without the risk of shutting down a reused descriptor.
    void detach();
    void arm(std::chrono::milliseconds timeout);
    void disarm() { deadline_ns_.store(0, std::memory_order_relaxed); }
    // Idle: waiting for the next request (or the TLS handshake); stop() shuts these down at once.
    void set_idle(bool idle) { idle_.store(idle); }
    // True once the watchdog has shut this slot's socket down.
    bool fired() const { return fired_.load(); }

   private:
    friend class Watchdog;
    void shut_down();

    std::atomic<std::int64_t> deadline_ns_{0};  // steady clock; 0 = none
    std::atomic<bool> idle_{false};
    std::atomic<bool> fired_{false};
    std::atomic<bool> busy_{false};
    std::mutex fd_mutex_;  // orders shut_down() against detach()
    int fd_ = -1;
  };

  Watchdog(std::size_t slots, std::chrono::milliseconds period);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void start();
  void stop();

  // A free slot, marked busy, or null when all are taken. Called from one thread only.
  Slot* acquire();
  // Hands the slot back; the connection must have detached its socket.
  void release(Slot& slot) { slot.busy_.store(false); }
  std::size_t index_of(const Slot& slot) const {
    return static_cast<std::size_t>(&slot - slots_.get());
  }
  std::size_t size() const { return count_; }

  void shut_down_idle();
  void shut_down_all();

 private:
  void loop();

  std::size_t count_;
  std::unique_ptr<Slot[]> slots_;
  std::size_t next_ = 0;
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace http
