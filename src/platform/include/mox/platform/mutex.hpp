#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "mox/platform/thread_safety.hpp"

// A mutex, its locks and a condition variable that clang's thread-safety
// analysis follows (see thread_safety.hpp), each a thin layer over its std
// counterpart.
namespace mox::platform {

class MOX_CAPABILITY("mutex") Mutex {
 public:
  void lock() MOX_ACQUIRE() { mutex_.lock(); }
  bool try_lock() MOX_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() MOX_RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a lock (a Mutex, a DeadlineMutex) for its scope.
template <class Lockable>
class MOX_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Lockable& mutex) MOX_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  // Takes over a lock the caller took, by a try_lock that succeeded.
  LockGuard(Lockable& mutex, std::adopt_lock_t) MOX_REQUIRES(mutex) : mutex_(mutex) {}
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() MOX_RELEASE() { mutex_.unlock(); }

 private:
  Lockable& mutex_;
};

// A lock that its scope can let go of and take again, or hand to a view of
// the state it guards. The analysis does not follow a move: the function that
// moves the lock away must not touch guarded state after it.
template <class Lockable>
class MOX_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Lockable& mutex) MOX_ACQUIRE(mutex) : mutex_(&mutex) { lock(); }
  UniqueLock(Lockable& mutex, std::adopt_lock_t) MOX_REQUIRES(mutex)
      : mutex_(&mutex), held_(true) {}
  UniqueLock(UniqueLock&& other) noexcept
      : mutex_(other.mutex_), held_(std::exchange(other.held_, false)) {}
  UniqueLock& operator=(UniqueLock&&) = delete;
  ~UniqueLock() MOX_RELEASE() {
    if (held_) mutex_->unlock();
  }

  void lock() MOX_ACQUIRE() {
    mutex_->lock();
    held_ = true;
  }
  void unlock() MOX_RELEASE() {
    mutex_->unlock();
    held_ = false;
  }

 private:
  Lockable* mutex_;
  bool held_ = false;
};

// Waits on a Mutex that the caller holds. The predicate runs with the mutex
// held, but the analysis checks a lambda's body on its own, so a lambda that
// reads guarded state says that it runs under the lock:
//   ready_.wait(mutex_, [&]() MOX_REQUIRES(mutex_) { return !items_.empty(); });
class CondVar {
 public:
  void notify_one() noexcept { condition_.notify_one(); }
  void notify_all() noexcept { condition_.notify_all(); }

  template <class Predicate>
  void wait(Mutex& mutex, Predicate ready) MOX_REQUIRES(mutex) {
    Adopted held(mutex.mutex_);
    condition_.wait(held.lock, std::move(ready));
  }

  // False when `timeout` passed and `ready()` is still false.
  template <class Rep, class Period, class Predicate>
  bool wait_for(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout, Predicate ready)
      MOX_REQUIRES(mutex) {
    Adopted held(mutex.mutex_);
    return condition_.wait_for(held.lock, timeout, std::move(ready));
  }

  // False when `deadline` passed and `ready()` is still false.
  template <class Clock, class Duration, class Predicate>
  bool wait_until(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate ready) MOX_REQUIRES(mutex) {
    Adopted held(mutex.mutex_);
    return condition_.wait_until(held.lock, deadline, std::move(ready));
  }

 private:
  // The caller's hold of the mutex, lent to the wait and still the caller's after it.
  struct Adopted {
    explicit Adopted(std::mutex& mutex) : lock(mutex, std::adopt_lock) {}
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    ~Adopted() { lock.release(); }

    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable condition_;
};

}  // namespace mox::platform
