#include "replay.hpp"

#include <algorithm>

namespace mox::broker {

ReplayList Replay::take() {
  platform::LockGuard lock(mutex_);
  const std::size_t count = std::min(kBatch, entries_.size() - next_);
  ReplayList batch(
      std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(next_)),
      std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(next_ + count)));
  next_ += count;
  if (next_ == entries_.size()) drop_locked();
  return batch;
}

void Replay::drop() {
  platform::LockGuard lock(mutex_);
  if (next_ < entries_.size()) cut_short_ = true;
  drop_locked();
}

bool Replay::cut_short() const {
  platform::LockGuard lock(mutex_);
  return cut_short_;
}

void Replay::drop_locked() {
  ReplayList().swap(entries_);
  next_ = 0;
}

}  // namespace mox::broker
