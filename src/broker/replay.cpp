/*
 * Hands a backlog out in batches moved from the front of the deque, or gives up the rest at once.
 */
#include "replay.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace mox::broker {

Replay::Batch Replay::take() {
  Batch batch;
  platform::LockGuard lock(mutex_);
  const auto count = static_cast<std::ptrdiff_t>(std::min(kBatch, entries_.size()));
  batch.entries.assign(std::make_move_iterator(entries_.begin()),
                       std::make_move_iterator(entries_.begin() + count));
  entries_.erase(entries_.begin(), entries_.begin() + count);
  batch.last = entries_.empty();
  return batch;
}

void Replay::drop() {
  // Declared before the lock, so the entries swapped into it are destroyed after the mutex is
  // released.
  std::deque<BacklogEntry> left;
  platform::LockGuard lock(mutex_);
  cut_short_ = cut_short_ || !entries_.empty();
  left.swap(entries_);
}

bool Replay::cut_short() const {
  platform::LockGuard lock(mutex_);
  return cut_short_;
}

}  // namespace mox::broker
