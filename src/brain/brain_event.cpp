/*
 * Turns an envelope into a BrainEvent by looking up its kind in a table of decoders. A decoder
 * reads the payload into its message record, then wraps that record whole or moves one field out
 * of it. A payload that does not decode is an error, while a kind missing from the table is kept
 * as Other. Base64 data has a separate function that the table does not use.
 */
#include "mox/brain/brain_event.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "mox/platform/base64.hpp"

namespace mox::brain {

namespace frame = wire::frame;
namespace msg = wire::msg;

using platform::IoResult;
namespace kind = msg::kind;

namespace {

// The events that carry their payload record as it is.
template <class Event, class Payload>
[[nodiscard]] IoResult<BrainEvent> wrap(const record::json::Value& payload) {
  auto value = decode_payload<Payload>(payload);
  if (!value) return std::unexpected(std::move(value.error()));
  return BrainEvent{Event{std::move(*value)}};
}

[[nodiscard]] IoResult<BrainEvent> sessions_event(const record::json::Value& payload) {
  auto reply = decode_payload<msg::SessionsReply>(payload);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return BrainEvent{BrainEvent::Sessions{std::move(reply->sessions)}};
}

[[nodiscard]] IoResult<BrainEvent> error_event(const record::json::Value& payload) {
  auto error = decode_payload<msg::ErrorEvent>(payload);
  if (!error) return std::unexpected(std::move(error.error()));
  return BrainEvent{BrainEvent::Error{std::move(error->message)}};
}

struct KindDecoder {
  std::string_view kind;
  IoResult<BrainEvent> (*decode)(const record::json::Value& payload);
};

// The size must match the rows: one row too many does not compile, and one too few leaves an entry
// with an empty kind and a null decode, which an envelope of empty kind would match and call.
constexpr std::array<KindDecoder, 16> decoders{{
    {kind::spawned, wrap<BrainEvent::Spawned, msg::Spawned>},
    {kind::exit, wrap<BrainEvent::Exit, msg::ExitEvent>},
    {kind::subscribed, wrap<BrainEvent::Subscribed, msg::SubscribedReply>},
    {kind::size, wrap<BrainEvent::Size, msg::SizeEvent>},
    {kind::displaced, wrap<BrainEvent::Displaced, msg::DisplacedEvent>},
    {kind::viewer_evicted, wrap<BrainEvent::ViewerEvicted, msg::ViewerEvictedEvent>},
    {kind::applied, wrap<BrainEvent::Applied, msg::AppliedEvent>},
    {kind::net_status_reply, wrap<BrainEvent::NetStatus, msg::NetStatusReply>},
    {kind::net_dialed, wrap<BrainEvent::NetDialed, msg::NetDialed>},
    {kind::net_stream_opened, wrap<BrainEvent::NetStreamOpened, msg::NetStreamOpened>},
    {kind::net_sent, wrap<BrainEvent::NetSent, msg::NetSent>},
    {kind::net_streams_reply, wrap<BrainEvent::NetStreams, msg::NetStreamsReply>},
    {kind::sessions_reply, sessions_event},
    {kind::pair_joined, wrap<BrainEvent::PairJoined, msg::PairJoinReply>},
    {kind::net_stream_eof, wrap<BrainEvent::NetStreamEof, msg::NetStreamEof>},
    {kind::error, error_event},
}};

}  // namespace

// A base64 failure is reported as InvalidData with the decoder's text, so callers handle it like
// other IoResult errors.
IoResult<std::vector<std::uint8_t>> decode_data(std::string_view data_b64) {
  auto bytes = platform::base64::decode(data_b64);
  if (!bytes)
    return platform::io_fail(platform::IoErrorKind::InvalidData, bytes.error().to_string());
  return std::move(*bytes);
}

// The envelope is taken by value so that an unmatched one can move whole into Other, payload
// included. A matched kind never falls back to Other: an "exit" envelope with a bad payload
// returns the decoding error.
IoResult<BrainEvent> decode_unsequenced(frame::Envelope envelope) {
  for (const auto& decoder : decoders)
    if (envelope.kind == decoder.kind) return decoder.decode(envelope.payload);
  return BrainEvent{BrainEvent::Other{std::move(envelope)}};
}

}  // namespace mox::brain
