#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mox/net/async.hpp"
#include "mox/net/endpoint.hpp"
#include "mox/net/seedproof_hooks.hpp"
#include "mox/proto/identity.hpp"
#include "mox/record/json.hpp"

// The seed-proof exchange on a mesh link: on one bidirectional stream the two
// sides offer subnets, prove the seeds of the subnets both name, and, where
// something was proved, swap roster snapshots and hand each other the
// current seed of every subnet the other proved only on its previous seed.
// The exchange reads and writes no store: it calls the hooks it is given.
namespace mox::net::seedproof {

// The side that opened the connection and the proof stream, and the side that
// accepted them.
enum class SeedProofRole { Dialer = 0, Acceptor = 1 };

}  // namespace mox::net::seedproof

namespace mox::net::seedproofx {

// Runs one side of the exchange on a new stream of `connection` (opened as
// dialer, accepted as acceptor) and leaves the connection open. Present: the
// link is admitted, with the subnets the peer proved on their current seed
// (possibly none, when it proved only previous seeds). Absent: nothing was
// admitted, or the exchange broke off. It sets no time limit of its own.
async::Task<std::optional<std::set<std::string>>> exchange(endpoint::ConnectionPtr connection,
                                                           proto::identity::PublicKey own_key,
                                                           seedproof::SeedProofRole role,
                                                           std::vector<LocalSubnet> subnets,
                                                           HooksPtr hooks,
                                                           record::json::Value own_addr);

}  // namespace mox::net::seedproofx
