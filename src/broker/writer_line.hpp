#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"

namespace mox::broker {

// The writers of one connection, in the order they came. Only the head of
// the line writes, so frames never interleave, and a writer that lets the
// others go first gets its next turn behind them: none of them waits for
// more than the turns of those ahead of it.
class WriterLine {
 public:
  using Ticket = std::uint64_t;
  // Asked, with no lock held, whether a writer still wants its turn.
  using StillWanted = std::function<bool()>;

  // Joins the line and waits to be at its head. Leaves it again, with no
  // turn, once `still_wanted` (when given) no longer holds, asked every `look`.
  std::optional<Ticket> join(const StillWanted* still_wanted, std::chrono::milliseconds look)
      MOX_EXCLUDES(mutex_);
  // The head leaves the line; the next writer's turn begins.
  void leave(Ticket ticket) MOX_EXCLUDES(mutex_);
  bool others_waiting() const MOX_EXCLUDES(mutex_);

 private:
  void remove(Ticket ticket) MOX_REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  platform::CondVar moved_;
  std::deque<Ticket> line_ MOX_GUARDED_BY(mutex_);
  Ticket next_ticket_ MOX_GUARDED_BY(mutex_) = 0;
};

// The head's turn for as long as it lives.
class WriterTurn {
 public:
  WriterTurn(WriterLine& line, WriterLine::Ticket ticket) : line_(line), ticket_(ticket) {}
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;
  ~WriterTurn() { line_.leave(ticket_); }

 private:
  WriterLine& line_;
  WriterLine::Ticket ticket_;
};

}  // namespace mox::broker
