/*
 * Answers the requests that open, write, list and subscribe to network streams, and the one that
 * subscribes to presence. Each checks its payload, if it has one, then needs the broker's network
 * host, and fails with a short error when there is none. Opens and sends that carry an op_id go
 * through the effect journal, so a retry doesn't repeat them; without one they act on every
 * request. Successful subscriptions are reported back to the connection's thread, which ends them
 * at teardown.
 */
#include "broker_handlers.hpp"
#include "broker_net.hpp"
#include "mox/platform/base64.hpp"
#include "mox/wire/msg.hpp"

// The stream and presence requests.
namespace mox::broker {

namespace msg = wire::msg;
namespace net = wire::net;

namespace {

using net_requests::kNetDisabled;
using net_requests::require_host;

// Sent when the journal has the open as applied but the host no longer links the op to a stream.
constexpr std::string_view kOpenOpGone =
    "stream-open op already applied but its stream is no longer held (broker restarted); retry "
    "with a fresh op_id";

// The stream id in the reply comes from the host's record of the op, not from the open itself, so
// a first request and its repeat are answered the same way except for the applied-now mark.
[[nodiscard]] Handled open_once(net::NetHost& host, const msg::NetStreamOpenReq& req,
                                std::uint64_t op_id, journal::EffectJournal& journal,
                                const ConnRef& conn) {
  // Opens are journaled under the same scope and effect kind as sends, so the two share one range
  // of op_ids. A client needs a different op_id for a send than for the open before it: if the
  // open used 5, a send with 5 would look already applied.
  const auto made = net_requests::apply_making_op(
      journal, op_id, journal::EffectKind::NetSend,
      "net-stream-open failed: ", [&] { return host.open_stream(req.conn_id); },
      [&](std::uint64_t op, std::uint64_t id) { host.record_open_op(op, id); },
      [&](std::uint64_t op) { return host.stream_for_open_op(op); }, kOpenOpGone);
  if (!made) return std::unexpected(std::move(made.error()));
  send_envelope(conn, msg::envelope_of(
                          msg::kind::net_stream_opened,
                          msg::NetStreamOpened{made->id, req.conn_id, op_id, made->applied_now}));
  return {};
}

}  // namespace

Handled handle_net_stream_open(BrokerState& broker, const Payload& payload, const ConnRef& conn) {
  auto req = read_payload<msg::NetStreamOpenReq>(payload, "bad net-stream-open payload: ");
  if (!req) return std::unexpected(std::move(req.error()));
  auto host = require_host(broker, kNetDisabled);
  if (!host) return std::unexpected(std::move(host.error()));
  // Only requests with an op_id can be retried without opening a second stream.
  if (req->op_id) return open_once(**host, *req, *req->op_id, *broker.journal, conn);

  // The reply has no op_id and is marked as applied now, since this path opens a stream each time
  // it succeeds.
  auto stream_id = (*host)->open_stream(req->conn_id);
  if (!stream_id) return std::unexpected(std::move(stream_id.error().message));
  send_envelope(
      conn, msg::envelope_of(msg::kind::net_stream_opened,
                             msg::NetStreamOpened{*stream_id, req->conn_id, std::nullopt, true}));
  return {};
}

// The data is decoded before the host is looked for, so bad base64 is reported even by a broker
// that has no network host.
Handled handle_net_stream_send(BrokerState& broker, const Payload& payload, const ConnRef& conn) {
  auto req = read_payload<msg::NetStreamSendReq>(payload, "bad net-stream-send payload: ");
  if (!req) return std::unexpected(std::move(req.error()));
  auto bytes = platform::base64::decode(req->data_b64);
  if (!bytes) return std::unexpected("bad net-stream-send base64: " + bytes.error().to_string());
  auto host = require_host(broker, kNetDisabled);
  if (!host) return std::unexpected(std::move(host.error()));
  // Without an op_id a successful send gets no reply at all; the client hears back only if it
  // fails.
  if (!req->op_id) {
    auto sent = (*host)->send(req->stream_id, *bytes, req->finish);
    if (!sent) return std::unexpected(std::move(sent.error().message));
    return {};
  }
  // The host's send is the journaled action itself. For an op already applied it isn't run, and
  // the reply says so with a false applied mark; a failed send comes back as an error instead of a
  // reply.
  auto applied_now = apply_once(*broker.journal, kNetOpScope, *req->op_id,
                                journal::EffectKind::NetSend, "net-stream-send failed: ", [&] {
                                  return (*host)->send(req->stream_id, *bytes, req->finish);
                                });
  if (!applied_now) return std::unexpected(std::move(applied_now.error()));
  send_envelope(conn, msg::envelope_of(msg::kind::net_sent,
                                       msg::NetSent{req->stream_id, *req->op_id, *applied_now}));
  return {};
}

// Has no payload to check, so a missing host is its only error.
Handled handle_net_streams(BrokerState& broker, const ConnRef& conn) {
  auto host = require_host(broker, kNetDisabled);
  if (!host) return std::unexpected(std::move(host.error()));
  send_envelope(conn, msg::envelope_of(msg::kind::net_streams_reply,
                                       msg::NetStreamsReply{(*host)->list_streams()}));
  return {};
}

// The returned id is the one from the request. The connection's thread keeps it to unsubscribe at
// teardown, so it must be returned only once the host has accepted the subscription.
HandledId handle_net_stream_subscribe(BrokerState& broker, const Payload& payload,
                                      const ConnRef& conn) {
  auto req =
      read_payload<msg::NetStreamSubscribeReq>(payload, "bad net-stream-subscribe payload: ");
  if (!req) return std::unexpected(std::move(req.error()));
  auto host = require_host(broker, kNetDisabled);
  if (!host) return std::unexpected(std::move(host.error()));
  // No reply: the host replays the held chunks itself, on this connection.
  auto subscribed = (*host)->subscribe_stream(req->stream_id, conn, req->from_seq);
  if (!subscribed) return std::unexpected(std::move(subscribed.error().message));
  return req->stream_id;
}

// Gives back no id, because the connection needs just one flag to undo presence at its end,
// however often it subscribed.
Handled handle_net_presence_subscribe(BrokerState& broker, const Payload& payload,
                                      const ConnRef& conn) {
  auto req =
      read_payload<msg::NetPresenceSubscribeReq>(payload, "bad net-presence-subscribe payload: ");
  if (!req) return std::unexpected(std::move(req.error()));
  auto host = require_host(broker, kNetDisabled);
  if (!host) return std::unexpected(std::move(host.error()));
  (*host)->subscribe_presence(conn, req->from_seq);
  return {};
}

}  // namespace mox::broker
