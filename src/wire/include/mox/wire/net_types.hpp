#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mox/record/codec.hpp"

// What the broker protocol carries of the peer network: the attach intent of a
// subscription, peer address records, and the failure of a pairing join.
namespace mox::wire::net {

// What a subscriber asks of a session; on the wire "viewer", "control", "take".
enum class AttachIntent { Viewer, Control, Take };

// A peer node's address record in the peer platform's own JSON form. Only the
// network host builds it or looks inside; the protocol carries it through.
struct PeerAddr {
  record::json::Value json;
};

enum class PairErrorKind { NoSeedHolder, WrongCode, Busy, UnknownSubnet, ClockSkew, Other };

struct PairError {
  PairErrorKind kind = PairErrorKind::Other;
  std::string text;                         // NoSeedHolder, UnknownSubnet (the subnet), Other
  std::optional<std::uint64_t> retry_secs;  // Busy: seconds to wait, when the responder named them

  static PairError no_seed_holder(std::string text) {
    return {PairErrorKind::NoSeedHolder, std::move(text), {}};
  }
  static PairError wrong_code() { return {PairErrorKind::WrongCode, {}, {}}; }
  static PairError busy(std::optional<std::uint64_t> retry_secs) {
    return {PairErrorKind::Busy, {}, retry_secs};
  }
  static PairError unknown_subnet(std::string subnet) {
    return {PairErrorKind::UnknownSubnet, std::move(subnet), {}};
  }
  static PairError clock_skew() { return {PairErrorKind::ClockSkew, {}, {}}; }
  static PairError other(std::string text) { return {PairErrorKind::Other, std::move(text), {}}; }

  std::string to_string() const;
  // The `class` of a failed "pair-joined": "no-seed-holder", "wrong-code",
  // "rate-limited", "unknown-subnet", "clock-skew" or "other".
  std::string_view class_name() const;
  // The `retry_after_secs` of a failed "pair-joined": the seconds of a busy
  // refusal that named them, else none.
  std::optional<std::uint64_t> retry_after_secs() const;
};

}  // namespace mox::wire::net

template <>
struct mox::record::EnumNames<mox::wire::net::AttachIntent> {
  static constexpr std::array<std::string_view, 3> names{"viewer", "control", "take"};
};
