#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "mox/net/async.hpp"
#include "mox/net/endpoint.hpp"
#include "mox/wire/net_host.hpp"

// The join of this machine to a subnet as the network host runs it: on the
// host's endpoint, with time limits of its own. The pairing host makes one.
namespace mox::net::pairhost {

using PairJoinRun = std::function<async::Task<std::expected<std::string, wire::net::PairError>>(
    endpoint::EndpointPtr endpoint, std::string subnet, std::string code,
    std::optional<endpoint::PeerAddr> responder)>;

}  // namespace mox::net::pairhost
