/*
 * Answers the network status, dial and pairing requests by calling the broker's network host.
 * Dials and pairing are refused with an error when there is no host, while status reports that as
 * a plain answer. A dial that carries an op_id goes through the effect journal, so a repeat finds
 * the first connection instead of dialing again.
 */
#include "broker_net.hpp"

#include "broker_handlers.hpp"
#include "mox/wire/msg.hpp"

// "net-status", the dials and pairing.
namespace mox::broker {

namespace msg = wire::msg;
namespace net = wire::net;

namespace {

using net_requests::kNetDisabledUnbound;
using net_requests::require_host;

// Sent when the journal knows the op but the host can't name a connection for it.
constexpr std::string_view kDialOpGone =
    "net-dial op already applied but its connection is no longer held (broker restarted); retry "
    "with a fresh op_id";

// For example, op 7 dials and gets connection 3: 3 is recorded under 7, looked up again and
// answered as applied now. A repeat of op 7 skips the dial, finds 3 by the same lookup and answers
// that it was not applied now.
[[nodiscard]] Handled dial_once(net::NetHost& host, const net::PeerAddr& addr, std::uint64_t op_id,
                                journal::EffectJournal& journal, const ConnRef& conn) {
  const auto made = net_requests::apply_making_op(
      journal, op_id, journal::EffectKind::NetDial, "net-dial failed: ",
      [&]() -> IoResult<std::uint64_t> {
        // A failed dial returns before anything is recorded under the op.
        auto dialed = host.dial(addr);
        if (!dialed) return std::unexpected(std::move(dialed.error()));
        return dialed->conn_id;
      },
      [&](std::uint64_t op, std::uint64_t id) { host.record_dial_op(op, id); },
      [&](std::uint64_t op) { return host.conn_for_dial_op(op); }, kDialOpGone);
  if (!made) return std::unexpected(std::move(made.error()));
  // Asked of the host rather than kept from the dial, since a repeated op has no dial result to
  // take it from. The connection may also have left the table by now.
  const auto remote_id = host.conn_remote_id(made->id);
  if (!remote_id) return std::unexpected("dialed connection missing from the conn table");
  send_envelope(conn, msg::build_net_dialed_envelope(made->id, *remote_id, op_id, made->applied_now,
                                                     host.conn_remote_addr(made->id)));
  return {};
}

// On success the detail is the text the ceremony gave back; on failure it is the error's text,
// joined by its class and any wait before a retry.
msg::PairJoinReply pair_reply(const std::expected<std::string, net::PairError>& joined) {
  msg::PairJoinReply reply;
  reply.ok = joined.has_value();
  if (joined) {
    reply.detail = *joined;
    return reply;
  }
  reply.class_ = std::string(joined.error().class_name());
  reply.retry_after_secs = joined.error().retry_after_secs();
  reply.detail = joined.error().to_string();
  return reply;
}

}  // namespace

// Without a host the other fields keep their defaults and the reply is still sent.
void handle_net_status(BrokerState& broker, const ConnRef& conn) {
  msg::NetStatusReply reply;
  if (const auto& host = broker.net_host) {
    reply.enabled = true;
    reply.node_id_hex = host->node_id_hex();
    reply.addr = host->local_addr();
    reply.conn_count = host->conn_count();
  }
  send_envelope(conn, msg::envelope_of(msg::kind::net_status_reply, reply));
}

Handled handle_net_dial(BrokerState& broker, const Payload& payload, const ConnRef& conn) {
  auto req = read_payload<msg::NetDialReq>(payload, "bad net-dial payload: ");
  if (!req) return std::unexpected(std::move(req.error()));
  auto host = require_host(broker, kNetDisabledUnbound);
  if (!host) return std::unexpected(std::move(host.error()));
  // Parsed before the op is looked at, so a malformed address never reaches the journal and
  // doesn't use up the op_id.
  auto addr = (*host)->parse_addr(req->addr);
  if (!addr) return std::unexpected("bad net-dial addr: " + addr.error());
  if (req->op_id) return dial_once(**host, *addr, *req->op_id, *broker.journal, conn);

  // With no op_id nothing ties a repeat to the first request: each one dials anew and is answered
  // as applied now.
  auto dialed = (*host)->dial(*addr);
  if (!dialed) return std::unexpected(std::move(dialed.error().message));
  send_envelope(conn,
                msg::build_net_dialed_envelope(dialed->conn_id, dialed->remote_id_hex, std::nullopt,
                                               true, (*host)->conn_remote_addr(dialed->conn_id)));
  return {};
}

// Takes no payload, hence no op_id, and the reply carries no remote address.
Handled handle_net_dial_loopback(BrokerState& broker, const ConnRef& conn) {
  auto host = require_host(broker, kNetDisabledUnbound);
  if (!host) return std::unexpected(std::move(host.error()));
  const auto loopback = (*host)->dial_loopback();
  send_envelope(conn, msg::build_net_dialed_envelope(loopback.conn_id, loopback.remote_id_hex,
                                                     std::nullopt, true, nullptr));
  return {};
}

Handled handle_pair_join(BrokerState& broker, const Payload& payload, const ConnRef& conn) {
  auto req = read_payload<msg::PairJoinReq>(payload, "bad pair-join payload: ");
  if (!req) return std::unexpected(std::move(req.error()));
  auto host = require_host(broker, kNetDisabledUnbound);
  if (!host) return std::unexpected(std::move(host.error()));
  // Stays empty when the request names no responder; an address that is given but can't be parsed
  // is refused before pairing starts.
  std::optional<net::PeerAddr> responder;
  if (req->responder_addr) {
    auto addr = (*host)->parse_addr(*req->responder_addr);
    if (!addr) return std::unexpected("bad pair-join responder_addr: " + addr.error());
    responder = std::move(*addr);
  }
  // A failed ceremony is an answer like any other, not an error.
  const auto joined = (*host)->pair_join(req->subnet, req->code, responder);
  send_envelope(conn, msg::envelope_of(msg::kind::pair_joined, pair_reply(joined)));
  return {};
}

}  // namespace mox::broker
