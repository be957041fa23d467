#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "conn_writer.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"

// What a session's controller shares with the thread that writes its output.
namespace mox::broker {

// When a controller's brain last got on: its socket took some of what its
// writer wrote, or it was handed a chunk with nothing else left to write.
// A brain that reads, however slowly, is never taken for one that stalled.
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

// Where a connection has got to in a session's output as its controller: the
// seq of the next chunk to write to it. It moves only under the connection's
// writer lock, as the frames go out, so control that comes back to the
// connection goes on from here without a repeat.
using Position = std::atomic<std::uint64_t>;
using PositionRef = std::shared_ptr<Position>;

// One attach as controller, as its writer thread and the session know it.
class ControllerLink {
 public:
  ControllerLink(std::uint64_t token, PositionRef position)
      : token(token), position(std::move(position)), progress(Progress::Clock::now()) {}

  // The token counter's value at the attach: a writer whose token is no
  // longer the counter's belongs to a controller that has been replaced.
  const std::uint64_t token;
  const PositionRef position;
  Progress progress;
  // Set, under the session's lock, once the writer has ended.
  bool writer_ended = false;

  // The notice the writer writes once it no longer serves ("displaced").
  void set_farewell(FrameBytes frame) MOX_EXCLUDES(mutex_) {
    platform::LockGuard lock(mutex_);
    farewell_ = std::move(frame);
  }
  FrameBytes farewell() const MOX_EXCLUDES(mutex_) {
    platform::LockGuard lock(mutex_);
    return farewell_;
  }

 private:
  mutable platform::Mutex mutex_;
  FrameBytes farewell_ MOX_GUARDED_BY(mutex_);
};

using ControllerLinkRef = std::shared_ptr<ControllerLink>;

}  // namespace mox::broker
