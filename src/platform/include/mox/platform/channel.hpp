#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"

namespace mox::platform {

// A bounded multi-producer queue. `close` wakes every waiter; receivers drain
// what is left before they see the end.
template <class T>
class Channel {
 public:
  enum class SendResult { Sent, Full, Closed };

  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  // Never blocks. The receiver is woken after the lock is released, so it
  // does not wake only to wait for the lock.
  SendResult try_send(T value) {
    {
      LockGuard lock(mutex_);
      if (closed_) return SendResult::Closed;
      if (items_.size() >= capacity_) return SendResult::Full;
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
    return SendResult::Sent;
  }

  // The same, but wakes the receiver only when it waits with no time limit or
  // `wake_at` items are waiting. A receiver that naps (`recv_for`) takes the
  // rest when its nap ends. For streams where a short delay costs less than a
  // wake-up for every item.
  SendResult try_send_lazy(T value, std::size_t wake_at) {
    bool wake = false;
    {
      LockGuard lock(mutex_);
      if (closed_) return SendResult::Closed;
      if (items_.size() >= capacity_) return SendResult::Full;
      items_.push_back(std::move(value));
      wake = sleeping_ > 0 || items_.size() >= wake_at;
    }
    if (wake) ready_.notify_one();
    return SendResult::Sent;
  }

  // Blocks while full; false once closed.
  bool send(T value) {
    LockGuard lock(mutex_);
    space_.wait(mutex_,
                [&]() MOX_REQUIRES(mutex_) { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    ready_.notify_one();
    return true;
  }

  // Blocks until an item arrives; none once closed and drained.
  std::optional<T> recv() {
    LockGuard lock(mutex_);
    ++sleeping_;
    ready_.wait(mutex_, [&]() MOX_REQUIRES(mutex_) { return closed_ || !items_.empty(); });
    --sleeping_;
    return pop_locked();
  }

  // Waits at most `timeout`; none on time-out or once closed and drained.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    LockGuard lock(mutex_);
    ready_.wait_for(mutex_, timeout,
                    [&]() MOX_REQUIRES(mutex_) { return closed_ || !items_.empty(); });
    return pop_locked();
  }

  std::optional<T> try_recv() {
    LockGuard lock(mutex_);
    return pop_locked();
  }

  // Wakes the receivers without an item: one that naps with items waiting
  // takes them now.
  void wake() {
    LockGuard lock(mutex_);
    ready_.notify_all();
  }

  // Closes the channel behind one last item, which is taken even when the
  // channel is full: receivers get it after every item sent before it. False,
  // and the item dropped, when the channel was closed already.
  bool close_with(T last) {
    {
      LockGuard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(last));
      closed_ = true;
    }
    ready_.notify_all();
    space_.notify_all();
    return true;
  }

  void close() {
    LockGuard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
    space_.notify_all();
  }

  bool closed() const {
    LockGuard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    LockGuard lock(mutex_);
    return items_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> pop_locked() MOX_REQUIRES(mutex_) {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    space_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable Mutex mutex_;
  CondVar ready_;
  CondVar space_;
  std::deque<T> items_ MOX_GUARDED_BY(mutex_);
  // Receivers in `recv`, which only a send wakes.
  std::size_t sleeping_ MOX_GUARDED_BY(mutex_) = 0;
  bool closed_ MOX_GUARDED_BY(mutex_) = false;
};

}  // namespace mox::platform
