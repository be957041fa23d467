#pragma once

#include <chrono>

#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"

// A mutex whose lock can give up at a deadline, built from a mutex and a
// condition variable: std::timed_mutex waits with pthread_mutex_clocklock,
// which ThreadSanitizer does not follow, so it reported every unlock of one
// as an unlock of an unlocked mutex. Meets Lockable and the try_lock_until
// that std::unique_lock takes a deadline with; a capability for the analysis,
// held through LockGuard (after a try_lock_until, with std::adopt_lock).
namespace mox::platform {

class MOX_CAPABILITY("mutex") DeadlineMutex {
 public:
  using Clock = std::chrono::steady_clock;

  void lock() MOX_ACQUIRE();
  bool try_lock() MOX_TRY_ACQUIRE(true);
  bool try_lock_until(Clock::time_point deadline) MOX_TRY_ACQUIRE(true);
  void unlock() MOX_RELEASE();

 private:
  Mutex state_;
  CondVar released_;
  bool held_ MOX_GUARDED_BY(state_) = false;
};

}  // namespace mox::platform
