#pragma once

#include <utility>

#include "mox/net/async.hpp"
#include "mox/net/async_condition.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"

namespace mox::net::async {

// A lock that a task may hold across awaits; tasks wait for it without
// holding a thread, and a waiting task can be cancelled.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex& owner) : owner_(&owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }

   private:
    AsyncMutex* owner_;
  };

  Task<Guard> lock() {
    co_await freed_.wait(mutex_, [this]() MOX_REQUIRES(mutex_) {
      if (held_) return false;
      held_ = true;
      return true;
    });
    co_return Guard(*this);
  }

 private:
  void unlock() {
    platform::LockGuard lock(mutex_);
    held_ = false;
    freed_.notify_all(mutex_);
  }

  platform::Mutex mutex_;
  bool held_ MOX_GUARDED_BY(mutex_) = false;
  AsyncCondition freed_;
};

}  // namespace mox::net::async
