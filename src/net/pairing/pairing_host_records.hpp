#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mox/net/endpoint.hpp"
#include "mox/record/json.hpp"
#include "mox/store/home.hpp"
#include "mox/store/roster.hpp"
#include "mox/store/subnet.hpp"
#include "mox/wire/net_host.hpp"
#include "pairing_wire.hpp"

// What the pairing host records of a successful join, and how it names the
// ceremony's failures.
namespace mox::net::pairhost {

using wire::net::PairError;

PairError map_pairing_error(const pairing::PairingError& error);

// The seed holder is given by its address as its connection had it when
// dialled: a connection the holder closed since has none left.
// The seed holder's key as 64 lower-case hex digits.
std::string remote_pubkey_hex(const endpoint::PeerAddr& holder);
// The JSON of the seed holder's address; none when it holds no transport address.
std::optional<record::json::Value> remote_addr_value(const endpoint::PeerAddr& holder);
// Into the home's peer address record; whether it was written. A failure is
// printed as "PEER_ADDR_SEED_FAIL:{key}: {error}" and does not stop the join.
bool record_peer_addr(const store::Home& home, const endpoint::PeerAddr& holder,
                      const std::string& key);
// The seed holder as a member of the subnet, with its address; a member it
// already is keeps everything but its address. Nothing without an address.
void roster_add_responder(store::roster::RosterStore& roster, const std::string& subnet,
                          const endpoint::PeerAddr& holder, std::uint64_t now_secs);

struct SelfEntry {
  std::string pubkey_hex;
  std::string label;       // empty when unknown
  std::string machine_id;  // empty when unknown
  std::string last_seen;   // decimal seconds
  std::uint64_t lease_epoch = 0;
};
// This machine, in every subnet it holds, in their order.
void roster_add_self(store::roster::RosterStore& roster, const store::subnet::SubnetStore& subnets,
                     const SelfEntry& self);

}  // namespace mox::net::pairhost
