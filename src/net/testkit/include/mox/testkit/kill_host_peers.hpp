#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mox/net/endpoint.hpp"
#include "mox/store/roster.hpp"
#include "mox/testkit/in_process.hpp"
#include "mox/testkit/net_test_support.hpp"
#include "pairing_wire.hpp"
#include "seedproofx.hpp"

// Who is who around the network host that the kill tests run in a process of
// its own, as both that process and the tests see it.
namespace mox::net::testing::kill_host {

inline constexpr std::uint8_t kHostNode = 1;
inline constexpr std::uint8_t kMeshNode = 2;
inline constexpr std::uint8_t kHolderNode = 3;

// The mesh subnet: the host is given it at epoch 5, the mesh peer holds epoch 6.
inline constexpr std::string_view kMeshSubnet = "lab";
// The subnet the seed holder pairs the host into.
inline constexpr std::string_view kPairSubnet = "den";
inline constexpr std::string_view kCode = "tulip-42";
inline constexpr std::uint64_t kHolderEpoch = 4;

inline endpoint::Bytes seed_bytes(std::uint8_t n) { return endpoint::Bytes(20, n); }
inline pairing::TotpSeed holder_seed() {
  pairing::TotpSeed seed;
  seed.fill(9);
  return seed;
}

inline std::string hex_of(std::uint8_t node) { return proto::identity::pubkey_hex(key(node)); }

inline endpoint::PeerAddr addr_of(std::uint8_t node) {
  return {id(node), {ip("127.0.0.1:" + std::to_string(7000 + node))}};
}
inline endpoint::PeerAddr holder_addr() { return addr_of(kHolderNode); }

inline inproc::Network::Options host_options() {
  return {id(kHostNode), {ip("127.0.0.1:7001")}, {}};
}
inline inproc::Network::Options mesh_options() {
  return {id(kMeshNode), {ip("127.0.0.1:7002")}, {std::string(endpoint::kAlpnNet)}};
}
inline inproc::Network::Options holder_options() {
  return {id(kHolderNode), {ip("127.0.0.1:7003")}, {std::string(endpoint::kAlpnPair)}};
}

inline seedproofx::LocalSubnet mesh_subnet() {
  return {std::string(kMeshSubnet), seed_bytes(6), 6, seedproofx::PreviousSeed{seed_bytes(5), 5}};
}

inline store::roster::RosterEntry mesh_member() {
  return {hex_of(kMeshNode), std::string(kMeshSubnet), "mesh", "m-2", std::nullopt, "1", 3};
}
inline store::roster::RosterEntry holder_member() {
  return {hex_of(kHolderNode), "", "holder", "m-3", std::nullopt, "1", 2};
}

}  // namespace mox::net::testing::kill_host
