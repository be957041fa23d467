#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// The backlog chunks a new subscriber is owed, handed to its writer a few at
// a time. The session drops what is left once it owes the subscriber nothing
// more (a viewer evicted, a controller removed or replaced): a writer stuck
// on a peer that never reads then holds only the chunks it is writing, not
// the backlog of a session that may have ended long ago.
class Replay {
 public:
  static constexpr std::size_t kBatch = 16;

  explicit Replay(ReplayList entries) : entries_(std::move(entries)) {}

  // The next chunks, oldest first, at most kBatch; none once all were taken or dropped.
  ReplayList take() MOX_EXCLUDES(mutex_);
  void drop() MOX_EXCLUDES(mutex_);
  // Whether it was dropped before all of it was taken: the output queued
  // behind it would then follow a gap.
  bool cut_short() const;

 private:
  void drop_locked() MOX_REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  ReplayList entries_ MOX_GUARDED_BY(mutex_);
  std::size_t next_ MOX_GUARDED_BY(mutex_) = 0;
  bool cut_short_ MOX_GUARDED_BY(mutex_) = false;
};

using ReplayRef = std::shared_ptr<Replay>;

}  // namespace mox::broker
