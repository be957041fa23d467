/*
 * Gives out turns in order of arrival: join queues a ticket and sleeps until it is at the front,
 * and each removal wakes the sleepers to look again.
 */
#include "writer_line.hpp"

#include <algorithm>

namespace mox::broker {

std::optional<WriterLine::Ticket> WriterLine::join(const StillWanted* still_wanted,
                                                   std::chrono::milliseconds look) {
  platform::UniqueLock lock(mutex_);
  const Ticket ticket = next_ticket_++;
  line_.push_back(ticket);
  for (;;) {
    if (moved_.wait_for(mutex_, look,
                        [&]() MOX_REQUIRES(mutex_) { return line_.front() == ticket; }))
      return ticket;
    if (!still_wanted) continue;
    // The callback may be slow or call others_waiting, which takes this mutex. The ticket keeps
    // its place meanwhile, and a turn that came up is seen on the next pass.
    lock.unlock();
    const bool wanted = (*still_wanted)();
    lock.lock();
    if (wanted) continue;
    remove(ticket);
    return std::nullopt;
  }
}

void WriterLine::leave(Ticket ticket) {
  platform::LockGuard lock(mutex_);
  remove(ticket);
}

bool WriterLine::others_waiting() const {
  platform::LockGuard lock(mutex_);
  return line_.size() > 1;
}

void WriterLine::remove(Ticket ticket) {
  std::erase(line_, ticket);
  // The head may have changed; every waiter looks whether it is its own turn.
  moved_.notify_all();
}

}  // namespace mox::broker
