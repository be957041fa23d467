#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mox/platform/fatal.hpp"
#include "mox/wire/frame.hpp"
#include "mox/wire/msg_net.hpp"
#include "mox/wire/msg_stream.hpp"
#include "mox/wire/msg_subscribe.hpp"

// Envelopes of replies and events, built from their fields.
namespace mox::wire::msg {

// Writes `payload` as JSON and wraps it in an envelope of `kind`. Writing a
// catalogue payload cannot fail; if it ever does the invariant is broken and
// the thread stops with "{Type} serializes".
template <class T>
frame::Envelope envelope_of(std::string_view kind, const T& payload) {
  try {
    return frame::Envelope::make(std::string(kind), record::to_json(payload));
  } catch (const record::json::Value::exception& e) {
    platform::fatal(fmt::format("{} serializes: {}", T::record_name, e.what()));
  }
}

frame::Envelope build_size_envelope(std::uint64_t session_id, std::uint16_t rows,
                                    std::uint16_t cols);
frame::Envelope build_output_envelope(std::uint64_t session_id, std::uint64_t seq,
                                      std::span<const std::uint8_t> bytes);
frame::Envelope build_applied_envelope(std::uint64_t session_id, std::uint64_t op_id,
                                       bool applied_now);
frame::Envelope build_viewer_evicted_envelope(std::uint64_t session_id);
frame::Envelope build_displaced_envelope(std::uint64_t session_id, std::string_view by);
frame::Envelope build_net_dialed_envelope(std::uint64_t conn_id, std::string_view remote_id_hex,
                                          std::optional<std::uint64_t> op_id, bool applied_now,
                                          record::json::Value remote_addr);
frame::Envelope build_subscribed_envelope(std::uint64_t session_id, SubscribeOutcome outcome);
frame::Envelope build_net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq);
frame::Envelope build_net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq,
                                               std::span<const std::uint8_t> bytes);
frame::Envelope build_endpoint_injected_envelope(std::string_view endpoint, bool delivered);
frame::Envelope build_net_presence_envelope(const NetPresenceEvent& event);

}  // namespace mox::wire::msg
