#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "broker_state.hpp"
#include "conn_writer.hpp"
#include "mox/record/json.hpp"

// The request handlers. Each sends its own success reply and gives back an
// error text, which the connection thread answers as "error".
namespace mox::broker {

using Payload = record::json::Value;
using Handled = std::expected<void, std::string>;
using HandledId = std::expected<std::uint64_t, std::string>;

// One connection from hello to teardown; an error only when the hello fails.
[[nodiscard]] IoResult<> handle_connection(BrokerState& broker,
                                           platform::local_socket::Stream stream);

[[nodiscard]] HandledId handle_spawn(BrokerState& broker, const Payload& payload,
                                     const ConnRef& conn);
[[nodiscard]] Handled handle_resize(BrokerState& broker, const Payload& payload,
                                    const ConnRef& conn);
[[nodiscard]] Handled handle_kill(BrokerState& broker, const Payload& payload);
[[nodiscard]] Handled handle_unsubscribe(BrokerState& broker, const Payload& payload,
                                         const ConnRef& conn);
[[nodiscard]] HandledId handle_subscribe(BrokerState& broker, const Payload& payload,
                                         const ConnRef& conn);
[[nodiscard]] Handled handle_input(BrokerState& broker, const Payload& payload,
                                   const ConnRef& conn);
[[nodiscard]] Handled handle_endpoint_input(BrokerState& broker, const Payload& payload,
                                            const ConnRef& conn);
void handle_sessions(BrokerState& broker, const ConnRef& conn);
void handle_brain_restart(BrokerState& broker, const ConnRef& conn);

// The network requests, answered by the broker's network host when it has one.
void handle_net_status(BrokerState& broker, const ConnRef& conn);
[[nodiscard]] Handled handle_net_dial(BrokerState& broker, const Payload& payload,
                                      const ConnRef& conn);
[[nodiscard]] Handled handle_net_dial_loopback(BrokerState& broker, const ConnRef& conn);
[[nodiscard]] Handled handle_pair_join(BrokerState& broker, const Payload& payload,
                                       const ConnRef& conn);
[[nodiscard]] Handled handle_net_stream_open(BrokerState& broker, const Payload& payload,
                                             const ConnRef& conn);
[[nodiscard]] Handled handle_net_stream_send(BrokerState& broker, const Payload& payload,
                                             const ConnRef& conn);
[[nodiscard]] Handled handle_net_streams(BrokerState& broker, const ConnRef& conn);
// The stream id, for the connection's teardown.
[[nodiscard]] HandledId handle_net_stream_subscribe(BrokerState& broker, const Payload& payload,
                                                    const ConnRef& conn);
[[nodiscard]] Handled handle_net_presence_subscribe(BrokerState& broker, const Payload& payload,
                                                    const ConnRef& conn);

// Reads a payload type, putting the reader's message behind `prefix`.
template <class T>
[[nodiscard]] std::expected<T, std::string> read_payload(const Payload& payload,
                                                         std::string_view prefix);

std::string no_such_session(std::uint64_t session_id);

// Ends the connection's roles in the session, with a thread kept first for the
// writer of a controller that gets control back.
void detach_from_session(BrokerState& broker, HostedSession& session, const ConnRef& conn);

}  // namespace mox::broker

#include "mox/record/record.hpp"

template <class T>
[[nodiscard]] std::expected<T, std::string> mox::broker::read_payload(const Payload& payload,
                                                                      std::string_view prefix) {
  auto value = record::read<T>(payload);
  if (!value) return std::unexpected(std::string(prefix) + value.error().message);
  return std::move(*value);
}
