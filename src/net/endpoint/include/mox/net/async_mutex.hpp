#pragma once

#include <mutex>
#include <utility>

#include "mox/net/async.hpp"
#include "mox/net/async_condition.hpp"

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
    co_await freed_.wait(mutex_, [this] {
      if (held_) return false;
      held_ = true;
      return true;
    });
    co_return Guard(*this);
  }

 private:
  void unlock() {
    std::lock_guard lock(mutex_);
    held_ = false;
    freed_.notify_all();
  }

  std::mutex mutex_;
  bool held_ = false;  // under mutex_
  AsyncCondition freed_;
};

}  // namespace mox::net::async
