#include "stream_backlog.hpp"

#include "mox/wire/msg.hpp"

namespace mox::net::nethost {

namespace msg = wire::msg;

void StreamBacklog::push_chunk(std::span<const std::uint8_t> bytes) {
  const std::uint64_t seq = next_seq_++;
  backlog_.emplace_back(seq, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  while (backlog_.size() > backlog_limit_) backlog_.pop_front();
  if (subscriber_) subscriber_->post(msg::build_net_stream_data_envelope(stream_id_, seq, bytes));
}

OutboxPtr StreamBacklog::attach(OutboxPtr subscriber, std::uint64_t from_seq) {
  auto replaced = std::exchange(subscriber_, std::move(subscriber));
  for (const auto& [seq, bytes] : backlog_)
    if (seq >= from_seq)
      subscriber_->post(msg::build_net_stream_data_envelope(stream_id_, seq, bytes));
  if (finished_) send_eof();
  return replaced;
}

void StreamBacklog::finish() {
  finished_ = true;
  if (subscriber_) send_eof();
}

OutboxPtr StreamBacklog::detach(const FrameSink& sink) {
  if (!subscriber_ || &subscriber_->sink() != &sink) return nullptr;
  return std::exchange(subscriber_, nullptr);
}

void StreamBacklog::send_eof() const {
  subscriber_->post(msg::build_net_stream_eof_envelope(stream_id_, next_seq_));
}

}  // namespace mox::net::nethost
