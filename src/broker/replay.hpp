#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "chunk_pool.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"

namespace mox::broker {

// The bytes of one output chunk, shared by the backlog and every replay.
using Chunk = std::shared_ptr<const ChunkBytes>;

struct BacklogEntry {
  std::uint64_t seq = 0;
  Chunk bytes;
};
using ReplayList = std::vector<BacklogEntry>;

// Chunks a subscriber is owed, handed to its writer a few at a time and
// encoded only as the writer takes them. A new subscriber is owed the backlog
// from where it asked. A controller is also owed, in a replay of its own,
// every chunk its queue had no room for and every one after it while any is
// left: a brain that was busy gets them as it reads again, whether or not the
// child writes more, and nobody encodes them under the session's lock. The
// session drops what is left once it owes the subscriber nothing more (a
// viewer evicted, a controller removed or replaced): a writer stuck on a peer
// that never reads then holds only the chunks it is writing, not the backlog
// of a session that may have ended long ago.
class Replay {
 public:
  static constexpr std::size_t kBatch = 16;

  struct Batch {
    ReplayList entries;
    // Nothing was left behind these.
    bool last = false;
  };

  Replay() = default;
  explicit Replay(std::deque<BacklogEntry> entries) : entries_(std::move(entries)) {}

  // The next chunks, oldest first, at most kBatch; none once all were taken or dropped.
  Batch take() MOX_EXCLUDES(mutex_);
  // Adds a chunk behind the rest while some are left to take; false, adding
  // nothing, once all were taken or dropped. Beyond `bound` chunks the oldest
  // goes, and the brain sees the gap in seq.
  bool append_if_left(const BacklogEntry& entry, std::size_t bound) MOX_EXCLUDES(mutex_);
  // The same whatever is left; nothing once dropped. Whether it holds a chunk after.
  bool append(BacklogEntry entry, std::size_t bound) MOX_EXCLUDES(mutex_);
  void drop() MOX_EXCLUDES(mutex_);
  // Drops what is left but the newest chunk: the brain still gets the last
  // of the output, after a gap in seq it can see.
  void drop_all_but_newest() MOX_EXCLUDES(mutex_);
  // Whether it was dropped before all of it was taken: the output queued
  // behind it would then follow a gap.
  bool cut_short() const MOX_EXCLUDES(mutex_);
  // Waits until nothing is left to take, or until `deadline`; true once nothing is left.
  bool wait_taken_until(std::chrono::steady_clock::time_point deadline) MOX_EXCLUDES(mutex_);

 private:
  void append_locked(BacklogEntry entry, std::size_t bound) MOX_REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  platform::CondVar taken_;
  std::deque<BacklogEntry> entries_ MOX_GUARDED_BY(mutex_);
  bool dropped_ MOX_GUARDED_BY(mutex_) = false;
  bool cut_short_ MOX_GUARDED_BY(mutex_) = false;
};

using ReplayRef = std::shared_ptr<Replay>;

}  // namespace mox::broker
