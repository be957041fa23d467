/*
 * Builds ready-to-write envelopes from plain values: each function fills one payload record and
 * passes it to envelope_of with the matching kind. The functions keep no state and check nothing,
 * so ids, sequence numbers and texts go out as the caller gave them. Records built here are filled
 * by position, which ties these calls to the member order in the message headers.
 */
#include "mox/wire/msg_builders.hpp"

#include "mox/platform/base64.hpp"
#include "mox/wire/msg_kinds.hpp"
#include "mox/wire/msg_output.hpp"
#include "mox/wire/msg_session.hpp"

namespace mox::wire::msg {

frame::Envelope build_size_envelope(std::uint64_t session_id, std::uint16_t rows,
                                    std::uint16_t cols) {
  return envelope_of(kind::size, SizeEvent{session_id, rows, cols});
}

frame::Envelope build_output_envelope(std::uint64_t session_id, std::uint64_t seq,
                                      std::span<const std::uint8_t> bytes) {
  // Base64 turns every three bytes into four characters, so the frame is about a third larger than
  // the output it carries.
  return envelope_of(kind::output, OutputEvent{session_id, seq, platform::base64::encode(bytes)});
}

frame::Envelope build_applied_envelope(std::uint64_t session_id, std::uint64_t op_id,
                                       bool applied_now) {
  return envelope_of(kind::applied, AppliedEvent{session_id, op_id, applied_now});
}

frame::Envelope build_viewer_evicted_envelope(std::uint64_t session_id) {
  return envelope_of(kind::viewer_evicted, ViewerEvictedEvent{session_id});
}

frame::Envelope build_displaced_envelope(std::uint64_t session_id, std::string_view by) {
  // The record holds its own string, so the text is copied out of the caller's view.
  return envelope_of(kind::displaced, DisplacedEvent{session_id, std::string(by)});
}

frame::Envelope build_net_dialed_envelope(std::uint64_t conn_id, std::string_view remote_id_hex,
                                          std::optional<std::uint64_t> op_id, bool applied_now,
                                          record::json::Value remote_addr) {
  // The address is taken by value and moved on, which spares a second copy of the JSON tree.
  return envelope_of(kind::net_dialed, NetDialed{conn_id, std::string(remote_id_hex), op_id,
                                                 applied_now, std::move(remote_addr)});
}

frame::Envelope build_subscribed_envelope(std::uint64_t session_id, SubscribeOutcome outcome) {
  // SubscribedReply has its own codec, which puts the outcome's keys beside session_id instead of
  // nesting them.
  return envelope_of(kind::subscribed, SubscribedReply{session_id, std::move(outcome)});
}

frame::Envelope build_net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq) {
  return envelope_of(kind::net_stream_eof, NetStreamEof{stream_id, next_seq});
}

frame::Envelope build_net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq,
                                               std::span<const std::uint8_t> bytes) {
  return envelope_of(kind::net_stream_data,
                     NetStreamData{stream_id, seq, platform::base64::encode(bytes)});
}

frame::Envelope build_endpoint_injected_envelope(std::string_view endpoint, bool delivered) {
  return envelope_of(kind::endpoint_injected, EndpointInjected{std::string(endpoint), delivered});
}

frame::Envelope build_net_presence_envelope(const NetPresenceEvent& event) {
  // The caller fills the whole event, including `seq` and the `kind` text.
  return envelope_of(kind::net_presence_event, event);
}

}  // namespace mox::wire::msg
