#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// A mutex whose lock can give up at a deadline, built from a mutex and a
// condition variable: std::timed_mutex waits with pthread_mutex_clocklock,
// which ThreadSanitizer does not follow, so it reported every unlock of one
// as an unlock of an unlocked mutex. Meets Lockable and the try_lock_until
// that std::unique_lock takes a deadline with.
namespace mox::platform {

class DeadlineMutex {
 public:
  using Clock = std::chrono::steady_clock;

  void lock();
  bool try_lock();
  bool try_lock_until(Clock::time_point deadline);
  void unlock();

 private:
  std::mutex state_;
  std::condition_variable released_;
  bool held_ = false;
};

}  // namespace mox::platform
