#pragma once

#include <atomic>
#include <chrono>

namespace mox::broker {

// When something last got on, noted and read from any thread.
class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Progress(Clock::time_point at) : ticks_(at.time_since_epoch().count()) {}

  void note(Clock::time_point at) {
    ticks_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }
  Clock::time_point last() const {
    return Clock::time_point(Clock::duration(ticks_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<Clock::rep> ticks_;
};

}  // namespace mox::broker
