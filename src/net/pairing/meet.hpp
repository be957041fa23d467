#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "meet_options.hpp"
#include "meet_reply.hpp"
#include "mox/net/async.hpp"
#include "mox/net/endpoint.hpp"
#include "mox/proto/identity.hpp"
#include "rendezvous.hpp"

// The joiner's half of the rendezvous: a seed holder listens under a key
// derived from each rendezvous id of its subnets and answers a one-byte probe
// with the address where it takes the pairing ceremony. The meet probes the
// three ids of a step's window at once and connects to the first answer.
namespace mox::net::meet {

// SHA-256 over the endpoint label and the id: the seed of the key under which
// a seed holder listens for that id.
proto::identity::SigningKey derived_endpoint_key(const rendezvous::RendezvousId& id);

// One probe of `addr` with the meet's ALPN; the connection is closed with
// "met" after a good reply and dropped otherwise.
[[nodiscard]] async::Task<MeetResult<endpoint::PeerAddr>> probe(endpoint::EndpointPtr endpoint,
                                                                endpoint::PeerAddr addr);
// A probe of the id alone, found by the endpoint's own lookup, under the bound.
[[nodiscard]] async::Task<MeetResult<endpoint::PeerAddr>> probe_with_timeout(
    endpoint::EndpointPtr endpoint, endpoint::EndpointId id, MeetOptions options = {});
// Probes the window of `step` at once; the first answer wins, the others are
// abandoned, and the pairing connection to the answer is returned. When every
// probe fails, the error is that of the one that finished last.
[[nodiscard]] async::Task<MeetResult<endpoint::ConnectionPtr>> meet(endpoint::EndpointPtr endpoint,
                                                                    std::string subnet,
                                                                    std::uint64_t step,
                                                                    MeetOptions options = {});

}  // namespace mox::net::meet
