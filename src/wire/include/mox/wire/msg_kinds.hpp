#pragma once

#include <string>
#include <string_view>

// The kinds of the catalogue, compared byte for byte wherever they are
// dispatched on.
namespace mox::wire::msg::kind {

// Handshake and the daemon's other pipes.
inline constexpr std::string_view hello = "hello";
inline constexpr std::string_view ping = "ping";
inline constexpr std::string_view pong = "pong";
inline constexpr std::string_view drive_clear = "drive_clear";
inline constexpr std::string_view tunnel_clear = "tunnel_clear";

// Requests on the broker's pipe, in the order the broker tests them.
inline constexpr std::string_view spawn = "spawn";
inline constexpr std::string_view subscribe = "subscribe";
inline constexpr std::string_view unsubscribe = "unsubscribe";
inline constexpr std::string_view input = "input";
inline constexpr std::string_view resize = "resize";
inline constexpr std::string_view kill = "kill";
inline constexpr std::string_view net_status = "net-status";
inline constexpr std::string_view net_dial = "net-dial";
inline constexpr std::string_view net_dial_loopback = "net-dial-loopback";
inline constexpr std::string_view pair_join = "pair-join";
inline constexpr std::string_view net_stream_open = "net-stream-open";
inline constexpr std::string_view net_stream_send = "net-stream-send";
inline constexpr std::string_view net_streams = "net-streams";
inline constexpr std::string_view sessions = "sessions";
inline constexpr std::string_view endpoint_input = "endpoint-input";
inline constexpr std::string_view net_stream_subscribe = "net-stream-subscribe";
inline constexpr std::string_view net_presence_subscribe = "net-presence-subscribe";
inline constexpr std::string_view brain_restart = "brain-restart";

// Replies.
inline constexpr std::string_view spawned = "spawned";
inline constexpr std::string_view subscribed = "subscribed";
inline constexpr std::string_view applied = "applied";
inline constexpr std::string_view net_status_reply = "net-status-reply";
inline constexpr std::string_view net_dialed = "net-dialed";
inline constexpr std::string_view pair_joined = "pair-joined";
inline constexpr std::string_view net_stream_opened = "net-stream-opened";
inline constexpr std::string_view net_sent = "net-sent";
inline constexpr std::string_view net_streams_reply = "net-streams-reply";
inline constexpr std::string_view sessions_reply = "sessions-reply";
inline constexpr std::string_view endpoint_injected = "endpoint-injected";
inline constexpr std::string_view brain_restarted = "brain-restarted";
inline constexpr std::string_view error = "error";

// Events.
inline constexpr std::string_view output = "output";
inline constexpr std::string_view exit = "exit";
inline constexpr std::string_view size = "size";
inline constexpr std::string_view displaced = "displaced";
inline constexpr std::string_view viewer_evicted = "viewer_evicted";
inline constexpr std::string_view net_stream_data = "net-stream-data";
inline constexpr std::string_view net_stream_eof = "net-stream-eof";
inline constexpr std::string_view net_presence_event = "net-presence-event";

// The broker's answer to a kind it does not know: the kind as sent, quoted
// with backslash escapes, e.g. unknown command kind "Spawn".
std::string unknown_kind_message(std::string_view kind);

}  // namespace mox::wire::msg::kind
