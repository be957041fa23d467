#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "broker_state.hpp"

// What the network handlers share: finding the broker's network host.
namespace mox::broker::net_requests {

namespace net = wire::net;

// Dials and pairing name the missing host; stream requests say only this much.
inline constexpr std::string_view kNetDisabledUnbound =
    "net disabled: this broker was bound without a network host";
inline constexpr std::string_view kNetDisabled = "net disabled";

inline std::expected<net::NetHost*, std::string> require_host(BrokerState& broker,
                                                              std::string_view disabled) {
  if (!broker.net_host) return std::unexpected(std::string(disabled));
  return broker.net_host.get();
}

}  // namespace mox::broker::net_requests
