/*
 * A mutex with a timed lock: held_ marks ownership, while state_ guards that flag only briefly, so
 * try_lock need not wait for the owner.
 */
#include "mox/platform/deadline_mutex.hpp"

namespace mox::platform {

void DeadlineMutex::lock() {
  LockGuard guard(state_);
  released_.wait(state_, [this]() MOX_REQUIRES(state_) { return !held_; });
  held_ = true;
}

bool DeadlineMutex::try_lock() {
  LockGuard guard(state_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool DeadlineMutex::try_lock_until(Clock::time_point deadline) {
  LockGuard guard(state_);
  if (!released_.wait_until(state_, deadline, [this]() MOX_REQUIRES(state_) { return !held_; }))
    return false;
  held_ = true;
  return true;
}

void DeadlineMutex::unlock() {
  {
    LockGuard guard(state_);
    held_ = false;
  }
  // Notified after state_ is released, so the woken waiter need not block on it.
  released_.notify_one();
}

}  // namespace mox::platform
