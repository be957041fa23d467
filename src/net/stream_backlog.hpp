#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "outbox.hpp"

// What one stream has received: the most recent chunks, numbered from 0
// without gaps, and the one broker connection that is sent them. The owner's
// lock guards it; frames are queued under that lock, so they reach the
// subscriber in seq order and a replay never interleaves with new chunks.
namespace mox::net::nethost {

class StreamBacklog {
 public:
  StreamBacklog(std::uint64_t stream_id, std::size_t backlog_limit)
      : stream_id_(stream_id), backlog_limit_(backlog_limit) {}

  void push_chunk(std::span<const std::uint8_t> bytes);
  // Makes `subscriber` the one subscriber, replays the kept chunks from
  // `from_seq`, then the end when the stream has finished. Gives the replaced
  // subscriber, for the caller to release after the lock.
  OutboxPtr attach(OutboxPtr subscriber, std::uint64_t from_seq);
  void finish();
  // Clears the subscriber only when it is this connection's.
  OutboxPtr detach(const FrameSink& sink);

  std::uint64_t next_seq() const { return next_seq_; }
  bool finished() const { return finished_; }
  bool has_subscriber() const { return subscriber_ != nullptr; }
  const std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>>& backlog() const {
    return backlog_;
  }

 private:
  void send_eof() const;

  const std::uint64_t stream_id_;
  const std::size_t backlog_limit_;
  std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>> backlog_;  // oldest first
  std::uint64_t next_seq_ = 0;
  OutboxPtr subscriber_;
  bool finished_ = false;
};

}  // namespace mox::net::nethost
