/*
 * Gives ngtcp2 the time and the socket addresses in its own types.
 */
#include "quic_ngtcp2.hpp"

#include <chrono>

namespace mox::net::quic {

ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The result points into endpoint without copying, so the endpoint must outlive it; the cast drops
// const only to fit the type of ngtcp2's field.
ngtcp2_addr addr_of(const asio::ip::udp::endpoint& endpoint) {
  return {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(endpoint.data())),
          static_cast<ngtcp2_socklen>(endpoint.size())};
}

}  // namespace mox::net::quic
