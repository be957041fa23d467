#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "mox/platform/channel.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/term/pty.hpp"

// A session's input queue: producers offer chunks without ever waiting, one
// writer thread feeds them to the child in order.
namespace mox::broker {

using InputChunk = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kDefaultInputQueueDepth = 4096;

// The chunks waiting for the child, bounded in number and in bytes: a child
// that reads nothing must not make the broker hold any amount of input. A
// chunk takes its place from its offer, or from its reservation, until the
// writer takes it, and its bytes until the writer is done with it.
//
// Room reserved ahead of a send is set aside for input held back while a
// translation job runs, which goes in after the job's own keys. So a chunk
// sent now does not count it: the keys never find their room taken by input
// that follows them. A reservation counts everything, so what is held has the
// queue's bounds, and the queue holds at most twice them.
class InputQueue {
 public:
  using SendResult = platform::Channel<InputChunk>::SendResult;

  InputQueue(std::size_t depth, std::uint64_t max_bytes);

  // Never blocks; Full when either bound would be passed by what is queued.
  SendResult try_send(InputChunk chunk);
  // Sets room aside for a chunk of `size` bytes, to be sent later; false
  // when either bound would be passed by what is queued and set aside.
  // Never blocks.
  bool try_reserve(std::uint64_t size);
  // Gives back what try_reserve set aside for a chunk that is not sent.
  void unreserve(std::uint64_t size);
  // Sends a chunk that try_reserve set room aside for, so it always has
  // room; Closed gives the room back.
  SendResult send_reserved(InputChunk chunk);
  // Blocks for the next chunk; none once closed and drained.
  std::optional<InputChunk> recv();
  // The writer is done with a chunk of `size` bytes.
  void done(std::size_t size);
  void close() { chunks_.close(); }
  std::uint64_t max_bytes() const { return max_bytes_; }

 private:
  struct Room {
    std::uint64_t places = 0;
    std::uint64_t bytes = 0;
    void take(std::uint64_t size) {
      ++places;
      bytes += size;
    }
    void give(std::uint64_t size) {
      --places;
      bytes -= size;
    }
  };
  // Whether `taken` leaves room for one more chunk of `size` bytes.
  bool fits(const Room& taken, std::uint64_t size) const;
  // Sends a chunk already counted as queued; one that the closed channel
  // refuses is counted out again.
  SendResult send_counted(InputChunk chunk);

  // Unbounded: the room below keeps the bounds.
  platform::Channel<InputChunk> chunks_;
  const std::uint64_t depth_;
  const std::uint64_t max_bytes_;
  platform::Mutex mutex_;
  // Sent, or on their way; and set aside.
  Room queued_ MOX_GUARDED_BY(mutex_);
  Room reserved_ MOX_GUARDED_BY(mutex_);
};

// Input counted in a queue's bounds before it is queued: held back while a
// translation job runs, it finds its room when the job releases it. The room
// is given back when the chunk is dropped unqueued.
class HeldChunk {
 public:
  HeldChunk(HeldChunk&&) noexcept = default;
  ~HeldChunk();

  const InputChunk& bytes() const { return bytes_; }

 private:
  friend class InjectHandle;
  HeldChunk(std::shared_ptr<InputQueue> queue, InputChunk bytes)
      : queue_(std::move(queue)), bytes_(std::move(bytes)) {}

  // None once the chunk is queued.
  std::shared_ptr<InputQueue> queue_;
  InputChunk bytes_;
};

// MOX_INPUT_QUEUE_DEPTH when it is a whole number above 0 (an optional '+',
// no blanks), else 4096; read anew on every call.
std::uint64_t input_queue_depth();

class InjectHandle {
 public:
  // `perch` is the folder of the agent's record (endpoint_perch), if any.
  InjectHandle(std::shared_ptr<InputQueue> queue, std::optional<std::filesystem::path> perch);
  InjectHandle(const InjectHandle&) = delete;
  InjectHandle& operator=(const InjectHandle&) = delete;
  // The last holder gone closes the queue; the writer writes what is left.
  ~InjectHandle();

  // True when queued; a full queue drops the chunk and marks backpressure in
  // the agent's record, the next accepted chunk clears the mark.
  bool enqueue(InputChunk chunk);
  // Takes the chunk's room in the queue now, for queue_held to queue it
  // later; none when enqueue would drop it, and then the same mark.
  std::optional<HeldChunk> hold(InputChunk chunk);
  // Queues a chunk that hold counted, and clears the mark as any accepted
  // chunk does. Its room was kept for it, so a queue that does not take it is
  // a broken invariant and ends the program.
  void queue_held(HeldChunk chunk);
  std::uint64_t max_bytes() const { return queue_->max_bytes(); }
  void report_backpressure(bool dropped) const;

 private:
  // A chunk was taken or dropped: the mark follows when that changes.
  void note_offer(bool accepted);

  std::shared_ptr<InputQueue> queue_;
  std::optional<std::filesystem::path> perch_;
  std::atomic<bool> backpressure_{false};
};

using InjectRef = std::shared_ptr<InjectHandle>;

// Opens a queue of `depth` chunks and `max_bytes` bytes; the session's input
// writer thread is started by `starts`.
InjectRef open_inject_queue(std::shared_ptr<term::pty::PtySession> pty,
                            std::optional<std::filesystem::path> perch, std::uint64_t depth,
                            std::uint64_t max_bytes, platform::ThreadStarts& starts);

}  // namespace mox::broker
