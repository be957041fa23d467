/*
 * Numbers each presence event, keeps the latest in a bounded ring and posts it to the current
 * subscriber; a new subscriber is first sent the kept events from the seq it asks for.
 */
#include "presence_log.hpp"

#include <utility>

namespace mox::net::nethost {

namespace msg = wire::msg;

void PresenceLog::push(std::string kind, std::uint64_t conn_id, std::string remote_id_hex) {
  ring_.push_back(
      msg::NetPresenceEvent{next_seq_++, std::move(kind), conn_id, std::move(remote_id_hex)});
  const auto& event = ring_.back();
  // Posting comes before trimming, because `event` refers into the ring and a limit of 0 would
  // remove it.
  if (subscriber_) subscriber_->post(msg::build_net_presence_envelope(event));
  while (ring_.size() > ring_limit_) ring_.pop_front();
}

OutboxPtr PresenceLog::subscribe(OutboxPtr subscriber, std::uint64_t from_seq) {
  auto replaced = std::exchange(subscriber_, std::move(subscriber));
  for (const auto& event : ring_)
    if (event.seq >= from_seq) subscriber_->post(msg::build_net_presence_envelope(event));
  return replaced;
}

OutboxPtr PresenceLog::unsubscribe(const FrameSink& sink) {
  // Sinks are compared by address, so a late call for a replaced subscriber leaves the present one
  // in place.
  if (!subscriber_ || &subscriber_->sink() != &sink) return nullptr;
  return std::exchange(subscriber_, nullptr);
}

}  // namespace mox::net::nethost
