#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>

#include "mox/platform/channel.hpp"
#include "translation_lines.hpp"

namespace mox::broker::translation {

// The binary's key commands on their way from its output reader to the
// session's injection worker. They answer a job: while none runs they are
// dropped as they come, so a binary that writes between jobs holds no memory
// and the next job has nothing to clear first.
class KeyQueue {
 public:
  // The reader's side: false once the worker has gone.
  bool offer(KeyCmd command);
  // A job begins: commands are taken from now on, none from before it.
  void begin_job();
  // The job is over: what it left, and what comes from now on, is dropped.
  void end_job();
  // Waits at most `timeout`; none on time-out or once the queue has ended.
  std::optional<KeyCmd> recv_for(std::chrono::steady_clock::duration timeout) {
    return commands_.recv_for(timeout);
  }
  // Closed, by the reader or the worker, and drained.
  bool ended() const { return commands_.closed() && commands_.size() == 0; }
  void close() { commands_.close(); }

 private:
  void drop_waiting();

  // Unbounded: commands wait here only while a job runs.
  platform::Channel<KeyCmd> commands_{std::numeric_limits<std::size_t>::max()};
  std::atomic<bool> in_job_{false};
};

}  // namespace mox::broker::translation
