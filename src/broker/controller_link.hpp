#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "conn_writer.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"
#include "progress.hpp"

// What a session's controller shares with the thread that writes its output.
namespace mox::broker {

// Where a connection has got to in a session's output as its controller: the
// seq of the next chunk to write to it. It moves only in its writer's turn on
// the connection, as the frames go out, so control that comes back to the
// connection goes on from here without a repeat.
using Position = std::atomic<std::uint64_t>;
using PositionRef = std::shared_ptr<Position>;

// One attach as controller, as its writer thread and the session know it.
class ControllerLink {
 public:
  ControllerLink(PositionRef position, ConnRef conn)
      : position(std::move(position)), conn(std::move(conn)), caught_up(Progress::Clock::now()) {}

  const PositionRef position;
  const ConnRef conn;
  // When it last had written everything the session held: it is behind, if
  // at all, only since then.
  Progress caught_up;
  // Set, under the session's lock, once the writer has ended.
  bool writer_ended = false;

  // When its brain last got on: the peer of its connection read, whichever
  // session's frames it read, or the controller had nothing left to write.
  // A brain that reads, however slowly, is never taken for one that stalled.
  Progress::Clock::time_point last_progress() const {
    return std::max(caught_up.last(), conn->last_progress());
  }

  // Whether the session still has it write its output. Cleared, under the
  // session's lock, once the session lets it go; its writer then writes its
  // last frame and ends.
  bool serving() const { return serving_.load(std::memory_order_acquire); }
  void let_go() { serving_.store(false, std::memory_order_release); }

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
  std::atomic<bool> serving_{true};
  mutable platform::Mutex mutex_;
  FrameBytes farewell_ MOX_GUARDED_BY(mutex_);
};

using ControllerLinkRef = std::shared_ptr<ControllerLink>;

}  // namespace mox::broker
