#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "mox/wire/msg.hpp"
#include "outbox.hpp"

// The arrivals and departures of connections: the most recent events, with
// seqs that rise by one, and the one broker connection that is sent them.
// The owner's lock guards it, as for a stream's state.
namespace mox::net::nethost {

class PresenceLog {
 public:
  explicit PresenceLog(std::size_t ring_limit, std::uint64_t first_seq = 0)
      : ring_limit_(ring_limit), next_seq_(first_seq) {}

  void push(std::string kind, std::uint64_t conn_id, std::string remote_id_hex);
  // Gives the replaced subscriber, for the caller to release after the lock.
  OutboxPtr subscribe(OutboxPtr subscriber, std::uint64_t from_seq);
  OutboxPtr unsubscribe(const FrameSink& sink);

  const std::deque<wire::msg::NetPresenceEvent>& ring() const { return ring_; }
  bool has_subscriber() const { return subscriber_ != nullptr; }

 private:
  const std::size_t ring_limit_;
  std::deque<wire::msg::NetPresenceEvent> ring_;  // oldest first
  std::uint64_t next_seq_;
  OutboxPtr subscriber_;
};

}  // namespace mox::net::nethost
