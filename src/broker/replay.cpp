#include "replay.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace mox::broker {

Replay::Batch Replay::take() {
  Batch batch;
  {
    platform::LockGuard lock(mutex_);
    const auto count = static_cast<std::ptrdiff_t>(std::min(kBatch, entries_.size()));
    batch.entries.assign(std::make_move_iterator(entries_.begin()),
                         std::make_move_iterator(entries_.begin() + count));
    entries_.erase(entries_.begin(), entries_.begin() + count);
    batch.last = entries_.empty();
  }
  if (batch.last) taken_.notify_all();
  return batch;
}

bool Replay::append_if_left(const BacklogEntry& entry, std::size_t bound) {
  platform::LockGuard lock(mutex_);
  if (entries_.empty()) return false;
  append_locked(entry, bound);
  return true;
}

bool Replay::append(BacklogEntry entry, std::size_t bound) {
  platform::LockGuard lock(mutex_);
  append_locked(std::move(entry), bound);
  return !entries_.empty();
}

void Replay::append_locked(BacklogEntry entry, std::size_t bound) {
  if (dropped_) return;
  entries_.push_back(std::move(entry));
  while (entries_.size() > bound) entries_.pop_front();
}

void Replay::drop() {
  std::deque<BacklogEntry> left;
  {
    platform::LockGuard lock(mutex_);
    dropped_ = true;
    cut_short_ = cut_short_ || !entries_.empty();
    left.swap(entries_);
  }
  taken_.notify_all();
}

void Replay::drop_all_but_newest() {
  platform::LockGuard lock(mutex_);
  if (entries_.size() > 1) entries_.erase(entries_.begin(), entries_.end() - 1);
}

bool Replay::cut_short() const {
  platform::LockGuard lock(mutex_);
  return cut_short_;
}

bool Replay::wait_taken_until(std::chrono::steady_clock::time_point deadline) {
  platform::LockGuard lock(mutex_);
  return taken_.wait_until(mutex_, deadline,
                           [&]() MOX_REQUIRES(mutex_) { return entries_.empty(); });
}

}  // namespace mox::broker
