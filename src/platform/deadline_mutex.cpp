#include "mox/platform/deadline_mutex.hpp"

namespace mox::platform {

void DeadlineMutex::lock() {
  std::unique_lock guard(state_);
  released_.wait(guard, [this] { return !held_; });
  held_ = true;
}

bool DeadlineMutex::try_lock() {
  std::lock_guard guard(state_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool DeadlineMutex::try_lock_until(Clock::time_point deadline) {
  std::unique_lock guard(state_);
  if (!released_.wait_until(guard, deadline, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void DeadlineMutex::unlock() {
  {
    std::lock_guard guard(state_);
    held_ = false;
  }
  released_.notify_one();
}

}  // namespace mox::platform
