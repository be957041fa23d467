#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mox/platform/big_endian.hpp"
#include "mox/proto/identity.hpp"
#include "pairing_wire.hpp"

// The proof of the pairing code: a SPAKE2 exchange keyed by the code, bound to
// everything the ceremony fixed before it, and a confirmation MAC of each side
// over the same. The joiner is the initiator (SPAKE2 side A), the seed holder
// the responder (side B). Plain computations without input or output.
namespace mox::net::pairing {

struct Transcript {
  std::string subnet;
  std::uint64_t announce = 0;
  std::uint64_t start = 0;
  proto::identity::PublicKey initiator_key;
  proto::identity::PublicKey responder_key;
};

enum class Role { Initiator, Responder };

using SharedKey = std::array<std::uint8_t, 32>;

namespace transcript {

std::string_view role_name(Role role);  // "initiator", "responder"
using platform::big_endian::put_lp;
Bytes spake_identity(const Transcript& transcript, Role role);
Tag confirm_mac(const Transcript& transcript, const SharedKey& key, Role role,
                std::span<const std::uint8_t> message_a, std::span<const std::uint8_t> message_b);
// In constant time; bytes of another length than 32 never match.
bool verify_mac(const Transcript& transcript, const SharedKey& key, Role role,
                std::span<const std::uint8_t> message_a, std::span<const std::uint8_t> message_b,
                std::span<const std::uint8_t> received);

}  // namespace transcript

namespace spake {

// The side-A secret; random for every ceremony.
using Scalar = std::array<std::uint8_t, 32>;

// The joiner's state between start and finish; used once.
struct SpakePending {
  Scalar secret{};
  Scalar password{};  // the code as a group scalar
  Transcript transcript;
  Bytes message_a;
};

// Why finish refused: the SPAKE2 text when message B was refused, none when
// the seed holder's MAC did not match.
struct SpakeFailure {
  std::optional<std::string> detail;
};

// The code's bytes exactly as given: no trimming, folding or normalising.
Bytes password(std::string_view code);
// Message A is 33 bytes: "A" and the compressed element.
std::pair<SpakePending, Bytes> start(Transcript transcript, std::string_view code);
// The same with a chosen secret (in [1, group order)), for known answers.
std::pair<SpakePending, Bytes> start_with_secret(Transcript transcript, std::string_view code,
                                                 const Scalar& secret);
// The joiner's MAC once message B and the seed holder's MAC check out.
[[nodiscard]] std::expected<Tag, SpakeFailure> finish(SpakePending pending,
                                                      std::span<const std::uint8_t> message_b,
                                                      std::span<const std::uint8_t> responder_mac);

}  // namespace spake
}  // namespace mox::net::pairing
