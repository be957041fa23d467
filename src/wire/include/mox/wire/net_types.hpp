#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

struct PairError {
  struct NoSeedHolder {
    std::string reason;  // why no seed holder was reached
    friend bool operator==(const NoSeedHolder&, const NoSeedHolder&) = default;
  };
  struct WrongCode {
    friend bool operator==(const WrongCode&, const WrongCode&) = default;
  };
  struct Busy {
    std::optional<std::uint64_t> retry_secs;  // when the responder named them
    friend bool operator==(const Busy&, const Busy&) = default;
  };
  struct UnknownSubnet {
    std::string subnet;
    friend bool operator==(const UnknownSubnet&, const UnknownSubnet&) = default;
  };
  struct ClockSkew {
    friend bool operator==(const ClockSkew&, const ClockSkew&) = default;
  };
  struct Other {
    std::string text;
    friend bool operator==(const Other&, const Other&) = default;
  };
  using Kind = std::variant<NoSeedHolder, WrongCode, Busy, UnknownSubnet, ClockSkew, Other>;
  Kind kind;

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
