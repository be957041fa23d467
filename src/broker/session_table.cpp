/*
 * Guards the session map with one mutex and gives out copies, whose shared parts stay alive after
 * the entry is erased.
 */
#include "session_table.hpp"

namespace mox::broker {

std::optional<SessionEntry> SessionTable::find(std::uint64_t id) const {
  platform::LockGuard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void SessionTable::insert(std::uint64_t id, SessionEntry entry) {
  {
    platform::LockGuard lock(mutex_);
    entries_.emplace(id, std::move(entry));
  }
  inserted_.notify_all();
}

void SessionTable::erase(std::uint64_t id) {
  platform::LockGuard lock(mutex_);
  // The wait lets go of the mutex so that insert can get in; an id never inserted would keep the
  // caller here.
  inserted_.wait(mutex_, [&]() MOX_REQUIRES(mutex_) { return entries_.contains(id); });
  entries_.erase(id);
}

std::vector<std::pair<std::uint64_t, SessionEntry>> SessionTable::snapshot() const {
  platform::LockGuard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::size_t SessionTable::size() const {
  platform::LockGuard lock(mutex_);
  return entries_.size();
}

}  // namespace mox::broker
