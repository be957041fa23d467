/*
 * Turns frames from the connection into events for the caller. `read_one` reads one envelope, puts
 * output, stream data and presence through the matching take rule, which takes, skips or fails the
 * piece, and leaves other kinds to `decode_unsequenced`. `next_claimed` offers held events to a
 * caller's test before it reads new ones, and holds what the test refuses; `next_event` accepts
 * the first it is offered.
 */
#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include "mox/brain/brain.hpp"
#include "mox/wire/codec.hpp"

// Reading events. The sequence counters move before any base64 is decoded, so
// a piece with bad data fails once and is not offered again. A held event has
// been through them once already and is handed out as it was read.
namespace mox::brain {

namespace codec = wire::codec;
namespace msg = wire::msg;

using platform::io_fail;
using platform::IoErrorKind;
using platform::IoResult;
namespace kind = msg::kind;

// With per-session counters, a piece of another session must not move the resume point, since
// sessions number their output separately.
bool BrainClient::moves_resume(std::uint64_t session_id) const {
  return output_want_.empty() || session_ == session_id;
}

IoResult<bool> BrainClient::take_output(std::uint64_t session_id, std::uint64_t seq) {
  if (output_want_.empty()) {
    // One counter for whatever session the output names.
    if (seq < resume_) return false;
    if (seq > resume_)
      return io_fail(IoErrorKind::InvalidData,
                     fmt::format("output gap: got seq {} want {}", seq, resume_));
    // Reached only when seq equals `resume_`. With `resume_` at 5, seq 4 is skipped, 6 fails and
    // leaves 5 in place, and 5 is taken and makes it 6.
    resume_ = seq + 1;
    return true;
  }
  // After a hand-off the backlog may no longer reach back to the resume
  // point: a jump forward is taken, only repeats are dropped.
  auto& want = output_want_.try_emplace(session_id, seq).first->second;
  // A session without a counter got one equal to this seq, so its first piece passes. With want at
  // 5, seq 9 is taken and want becomes 10; a 7 after that is dropped.
  if (seq < want) return false;
  want = seq + 1;
  if (moves_resume(session_id)) resume_ = seq + 1;
  return true;
}

IoResult<bool> BrainClient::take_stream_data(std::uint64_t stream_id, std::uint64_t seq) {
  // The first piece seen of a stream sets its counter, so a stream may start at any seq; from then
  // on a gap is an error.
  auto& want = stream_want_.try_emplace(stream_id, seq).first->second;
  if (seq < want) return false;
  if (seq > want)
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("stream {} gap: got seq {} want {}", stream_id, seq, want));
  want = seq + 1;
  return true;
}

IoResult<bool> BrainClient::take_presence(std::uint64_t seq) {
  // `value_or` copies the old counter out before `emplace` replaces it, so this keeps a known
  // value or starts at seq, and yields a reference to update.
  auto& want = presence_want_.emplace(presence_want_.value_or(seq));
  if (seq < want) return false;
  if (seq > want)
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("presence gap: got seq {} want {}", seq, want));
  want = seq + 1;
  return true;
}

IoResult<std::optional<BrainEvent>> BrainClient::read_one() {
  auto envelope = codec::read_frame(stream_.fd());
  if (!envelope) return std::unexpected(std::move(envelope.error()));

  if (envelope->kind == kind::output) {
    auto event = decode_payload<msg::OutputEvent>(envelope->payload);
    if (!event) return std::unexpected(std::move(event.error()));
    auto taken = take_output(event->session_id, event->seq);
    if (!taken) return std::unexpected(std::move(taken.error()));
    // An empty result is a success: the frame is consumed, and the caller reads on.
    if (!*taken) return std::nullopt;
    auto data = decode_data(event->data_b64);
    if (!data) return std::unexpected(std::move(data.error()));
    return BrainEvent{BrainEvent::Output{event->session_id, event->seq, std::move(*data)}};
  }
  if (envelope->kind == kind::net_stream_data) {
    auto event = decode_payload<msg::NetStreamData>(envelope->payload);
    if (!event) return std::unexpected(std::move(event.error()));
    auto taken = take_stream_data(event->stream_id, event->seq);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken) return std::nullopt;
    auto data = decode_data(event->data_b64);
    if (!data) return std::unexpected(std::move(data.error()));
    return BrainEvent{BrainEvent::NetStreamData{event->stream_id, event->seq, std::move(*data)}};
  }
  if (envelope->kind == kind::net_presence_event) {
    auto event = decode_payload<msg::NetPresenceEvent>(envelope->payload);
    if (!event) return std::unexpected(std::move(event.error()));
    auto taken = take_presence(event->seq);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken) return std::nullopt;
    return BrainEvent{BrainEvent::NetPresence{std::move(*event)}};
  }
  auto event = decode_unsequenced(std::move(*envelope));
  if (!event) return std::unexpected(std::move(event.error()));
  return std::move(*event);
}

IoResult<BrainClient::Held> BrainClient::next_claimed(
    std::size_t& passed, const std::function<bool(const Held&)>& claims) {
  // `passed` stays at the index taken, where the event behind it moves up, so a repeated call with
  // the same `passed` skips none.
  for (; passed < held_.size(); ++passed)
    if (claims(held_[passed])) return take_held(passed);
  for (;;) {
    auto held = read_held();
    if (!held) return std::unexpected(std::move(held.error()));
    // A skipped duplicate is neither offered nor held.
    if (!*held) continue;
    if (claims(**held)) return std::move(**held);
    hold(std::move(**held));
    // A notice dropped past the bound was offered already, and passed.
    passed = held_.size();
  }
}

IoResult<BrainEvent> BrainClient::next_event(std::optional<std::chrono::milliseconds>) {
  std::size_t passed = 0;
  auto held = next_claimed(passed, [](const Held&) { return true; });
  if (!held) return std::unexpected(std::move(held.error()));
  return std::move(held->event);
}

IoResult<BrainEvent> BrainClient::recv_event() { return next_event(std::nullopt); }

}  // namespace mox::brain
