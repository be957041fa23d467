#pragma once

#include <ngtcp2/ngtcp2.h>

#include <asio/ip/udp.hpp>
#include <memory>

// What the connection's parts share of ngtcp2: its clock, its addresses and
// the owner of its connection object.
namespace mox::net::quic {

struct ConnDelete {
  void operator()(ngtcp2_conn* conn) const { ngtcp2_conn_del(conn); }
};
using Ngtcp2Conn = std::unique_ptr<ngtcp2_conn, ConnDelete>;

// The steady clock in nanoseconds, as ngtcp2 keeps time.
ngtcp2_tstamp now();

ngtcp2_addr addr_of(const asio::ip::udp::endpoint& endpoint);

}  // namespace mox::net::quic
