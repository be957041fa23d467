#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mox/net/seedproof_exchange.hpp"
#include "mox/proto/identity.hpp"

// The mesh seed proof's primitives: two machines that hold the same subnet
// seed show it on a mesh link without sending it. A per-subnet mesh key is
// derived from the seed; each side sends a tag over both identities and both
// fresh nonces. Pure functions of their arguments.
namespace mox::net::seedproof {

using Bytes = std::vector<std::uint8_t>;
using proto::identity::PublicKey;

inline constexpr std::size_t kMeshKeyLen = 32;
inline constexpr std::size_t kNonceLen = 32;
inline constexpr std::size_t kTagLen = 32;
using MeshKey = std::array<std::uint8_t, kMeshKeyLen>;
using Nonce = std::array<std::uint8_t, kNonceLen>;
using Tag = std::array<std::uint8_t, kTagLen>;

// "dialer" or "acceptor", the bytes that enter the role's tag.
std::string_view role_name(SeedProofRole role);

// HKDF-SHA-256 of the seed, without salt, expanded to 32 bytes under the mesh
// key label, the name's length and bytes, and the epoch.
MeshKey mesh_key(std::span<const std::uint8_t> seed, std::string_view subnet, std::uint64_t epoch);

// What the proof of one subnet at one seed epoch depends on; both sides of a
// link build the same. It keeps the mesh key, never the seed.
struct SeedProofContext {
  SeedProofContext(std::span<const std::uint8_t> seed, std::string subnet, std::uint64_t epoch,
                   const PublicKey& dialer_key, const PublicKey& acceptor_key,
                   const Nonce& dialer_nonce, const Nonce& acceptor_nonce);

  std::string subnet;
  std::uint64_t epoch;
  PublicKey dialer_key;
  PublicKey acceptor_key;
  Nonce dialer_nonce;
  Nonce acceptor_nonce;
  MeshKey key;
};

// The tag that the side in `role` sends for the context.
Tag proof_tag(const SeedProofContext& context, SeedProofRole role);
// Whether `tag` is the one the side in `role` would send, compared in
// constant time; bytes of another length never match.
bool verify_tag(const SeedProofContext& context, SeedProofRole role,
                std::span<const std::uint8_t> tag);

// One tag and the epoch of the seed it was made with.
struct ProofEntry {
  std::uint64_t epoch = 0;
  Tag tag{};
  friend bool operator==(const ProofEntry&, const ProofEntry&) = default;
};

// The one error of decoding; it carries nothing.
struct DecodeError {
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// One message of the proof stream: its first byte is the index of its kind.
struct SeedProofMsg {
  // Kinds 0x00 and 0x01: a 32-byte value each. The codec keeps them; nothing
  // sends them, and the exchange refuses them.
  static constexpr std::size_t kReservedLen = 32;
  struct Reserved0 {
    std::array<std::uint8_t, kReservedLen> value{};
    friend bool operator==(const Reserved0&, const Reserved0&) = default;
  };
  struct Reserved1 {
    std::array<std::uint8_t, kReservedLen> value{};
    friend bool operator==(const Reserved1&, const Reserved1&) = default;
  };
  // 0x02: a nonce and subnet names.
  struct Offer {
    Nonce nonce{};
    std::vector<std::string> names;
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  // 0x03: at most two proof entries.
  struct Proofs {
    std::vector<ProofEntry> entries;
    friend bool operator==(const Proofs&, const Proofs&) = default;
  };

  std::variant<Reserved0, Reserved1, Offer, Proofs> body;

  Bytes encode() const;
  // One whole message; never reads outside it.
  [[nodiscard]] static std::expected<SeedProofMsg, DecodeError> decode(
      std::span<const std::uint8_t> message);

  friend bool operator==(const SeedProofMsg&, const SeedProofMsg&) = default;
};

inline constexpr std::size_t kMaxProofEntries = 2;

}  // namespace mox::net::seedproof
