/*
 * Collects fault texts from a run and adds up its counters. Faults guards its list with one mutex,
 * so threads may report while others count or read; Tally is plain sums, merged by add without a
 * lock and put into words by describe.
 */
#include "soak_faults.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "mox/platform/mutex.hpp"

namespace mox::bench::soak {

void Faults::add(std::string text) {
  platform::LockGuard lock(mutex_);
  faults_.push_back(std::move(text));
}

std::size_t Faults::count() const {
  platform::LockGuard lock(mutex_);
  return faults_.size();
}

std::vector<std::string> Faults::all() const {
  platform::LockGuard lock(mutex_);
  // The copy is made while the lock is held, so the caller can go through it while more faults
  // come in.
  return faults_;
}

void Tally::add(const Tally& other) {
  sessions += other.sessions;
  slow_sessions += other.slow_sessions;
  subscribers += other.subscribers;
  record_bytes += other.record_bytes;
  gaps += other.gaps;
  viewers_evicted += other.viewers_evicted;
  controllers_lost += other.controllers_lost;
  takeovers_behind += other.takeovers_behind;
}

std::string describe(const Tally& tally) {
  // Megabytes here are decimal: 2,500,000 bytes read as 2.5 MB.
  return fmt::format(
      "{} sessions ({} read slowly), {} subscribers, {:.1f} MB of records checked, {} "
      "legitimate gaps, {} viewers evicted, {} controllers without exit after a long pause, {} "
      "take-overs behind",
      tally.sessions, tally.slow_sessions, tally.subscribers, tally.record_bytes / 1e6, tally.gaps,
      tally.viewers_evicted, tally.controllers_lost, tally.takeovers_behind);
}

}  // namespace mox::bench::soak
