#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "broker_state.hpp"
#include "journaled.hpp"

// What the network handlers share: finding the broker's network host, and
// applying an op that makes something at most once.
namespace mox::broker::net_requests {

namespace net = wire::net;

// Dials and pairing name the missing host; stream requests say only this much.
inline constexpr std::string_view kNetDisabledUnbound =
    "net disabled: this broker was bound without a network host";
inline constexpr std::string_view kNetDisabled = "net disabled";

[[nodiscard]] inline std::expected<net::NetHost*, std::string> require_host(
    BrokerState& broker, std::string_view disabled) {
  if (!broker.net_host) return std::unexpected(std::string(disabled));
  return broker.net_host.get();
}

// What an op made (a connection, a stream) and whether it was applied now.
struct OpMade {
  std::uint64_t id = 0;
  bool applied_now = false;
};

// Runs `make` at most once for `op_id` through the journal and `record`s what
// it made under the op; `made` finds that again, also for an op an earlier run
// applied. `gone` when the host no longer holds it.
template <class Make, class Record, class Made>
[[nodiscard]] std::expected<OpMade, std::string> apply_making_op(
    journal::EffectJournal& journal, std::uint64_t op_id, journal::EffectKind kind,
    std::string_view failure, Make make, Record record, Made made, std::string_view gone) {
  auto apply = [&]() -> platform::IoResult<> {
    auto id = make();
    if (!id) return std::unexpected(std::move(id.error()));
    record(op_id, *id);
    return {};
  };
  auto applied_now = apply_once(journal, kNetOpScope, op_id, kind, failure, std::move(apply));
  if (!applied_now) return std::unexpected(std::move(applied_now.error()));
  const std::optional<std::uint64_t> id = made(op_id);
  if (!id) return std::unexpected(std::string(gone));
  return OpMade{*id, *applied_now};
}

}  // namespace mox::broker::net_requests
