#pragma once

#include <string_view>

// The fixed texts and group constants of the pairing exchange. Both ends of a
// ceremony must use these same values, so they live here and nowhere else.
namespace mox::net::pairing::labels {

// Begins every SPAKE2 identity, and keys the hash of the password to a scalar.
inline constexpr std::string_view kSpakeIdentity = "mox-core/pair/spake/id";
// The first input of every confirmation MAC.
inline constexpr std::string_view kConfirmMac = "mox-core/pair/confirm-mac/1";

// Begins the digest of a subnet's rendezvous id for one code step.
inline constexpr std::string_view kRendezvousId = "mox-core/pair/rendezvous-id/v1";
// Begins the digest that makes a rendezvous id into the seed of the key a
// seed holder listens under.
inline constexpr std::string_view kRendezvousEndpoint = "mox-core/pair/rendezvous-endpoint";

static_assert(kSpakeIdentity.size() == 22);
static_assert(kConfirmMac.size() == 27);
static_assert(kRendezvousId.size() == 30);
static_assert(kRendezvousEndpoint.size() == 33);

// The SPAKE2 blinding elements of edwards25519, compressed: M blinds side A's
// message, N side B's. Nobody knows their discrete logarithms.
inline constexpr std::string_view kSpakeMHex =
    "d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf";
inline constexpr std::string_view kSpakeNHex =
    "d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab";

}  // namespace mox::net::pairing::labels
