#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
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
  // The chunk's frame while a viewer's queue still holds it, so that a
  // controller's writer close behind need not encode it again. Holding it
  // for longer would keep every chunk twice.
  std::weak_ptr<const std::string> frame;
};
using ReplayList = std::vector<BacklogEntry>;

// The backlog a new viewer is owed from where it asked, handed to its writer
// a few chunks at a time and encoded only as the writer takes them. The
// session drops what is left once it owes the viewer nothing more (evicted):
// a writer stuck on a peer that never reads then holds only the chunks it is
// writing, not the backlog of a session that may have ended long ago.
class Replay {
 public:
  static constexpr std::size_t kBatch = 16;

  struct Batch {
    ReplayList entries;
    // Nothing was left behind these.
    bool last = false;
  };

  explicit Replay(std::deque<BacklogEntry> entries) : entries_(std::move(entries)) {}

  // The next chunks, oldest first, at most kBatch; none once all were taken or dropped.
  Batch take() MOX_EXCLUDES(mutex_);
  void drop() MOX_EXCLUDES(mutex_);
  // Whether it was dropped before all of it was taken: what the viewer is
  // sent after it would then follow a gap.
  bool cut_short() const MOX_EXCLUDES(mutex_);

 private:
  mutable platform::Mutex mutex_;
  std::deque<BacklogEntry> entries_ MOX_GUARDED_BY(mutex_);
  bool cut_short_ MOX_GUARDED_BY(mutex_) = false;
};

using ReplayRef = std::shared_ptr<Replay>;

}  // namespace mox::broker
