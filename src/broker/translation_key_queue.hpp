#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"
#include "translation_lines.hpp"

namespace mox::broker::translation {

// The binary's key commands on their way from its output reader to the
// session's injection worker. They answer a job: while none runs they are
// dropped as they come, so a binary that writes between jobs holds no memory
// and the next job has nothing to clear first. While one runs they wait for
// the worker, which a Delay holds up, so what waits has a bound in bytes; a
// binary past it is refused, and its job faults.
class KeyQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // `max_waiting`: the bytes the commands waiting may hold, each counted
  // with its text and its own size. A command that finds none waiting is
  // taken whatever its size: the reader's line bound bounds it.
  explicit KeyQueue(std::uint64_t max_waiting);

  // The reader's side: false once the worker has gone or the binary was
  // refused, and then the reader stops.
  bool offer(KeyCmd command);
  // The reader met what a binary must not do: during a job, the binary is
  // refused for `reason` (true); between jobs nothing is (false).
  bool refuse_in_job(std::string reason);
  // A job begins: commands are taken from now on, none from before it.
  void begin_job();
  // The job is over: what it left, and what comes from now on, is dropped.
  void end_job();
  // Waits at most `timeout`; none on time-out or once the queue has ended.
  std::optional<KeyCmd> recv_for(Clock::duration timeout);
  // Sleeps for `pause`; cut short, false, when the binary is refused meanwhile.
  bool pause_for(Clock::duration pause);
  // Closed, by the reader or the worker, and drained.
  bool ended() const;
  // Why the binary was refused, once it was.
  std::optional<std::string> refusal() const;
  void close();

 private:
  // The bytes a waiting command holds.
  static std::uint64_t size_of(const KeyCmd& command);
  void refuse(std::string reason) MOX_REQUIRES(mutex_);
  void drop_waiting() MOX_REQUIRES(mutex_);

  const std::uint64_t max_waiting_;
  mutable platform::Mutex mutex_;
  platform::CondVar changed_;
  std::deque<KeyCmd> waiting_ MOX_GUARDED_BY(mutex_);
  std::uint64_t waiting_bytes_ MOX_GUARDED_BY(mutex_) = 0;
  bool in_job_ MOX_GUARDED_BY(mutex_) = false;
  bool closed_ MOX_GUARDED_BY(mutex_) = false;
  std::optional<std::string> refusal_ MOX_GUARDED_BY(mutex_);
};

}  // namespace mox::broker::translation
