#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

// SPAKE2 over edwards25519 (libsodium) in its asymmetric form, with sides A
// and B. A message is the side byte ("A" or "B") and the compressed element
// x·G + w·M (side A) or y·G + w·N (side B). The password scalar w is
// SHA-512(identity label ‖ password) reduced modulo the group order; the key
// is SHA-256 over lp(idA), lp(idB), lp(message A), lp(message B), lp(K), lp(w).
namespace mox::net::pairing::spake2 {

using Bytes = std::vector<std::uint8_t>;
using Scalar = std::array<std::uint8_t, 32>;
using Point = std::array<std::uint8_t, 32>;
using Key = std::array<std::uint8_t, 32>;

enum class Side : std::uint8_t { A = 0x41, B = 0x42 };

inline constexpr std::size_t kMessageLen = 33;

Point blinding_element(Side side);  // M for A, N for B
Scalar password_scalar(std::span<const std::uint8_t> password);
// Uniform in [1, order), from the system's random source.
Scalar random_scalar();

// The side's message for its secret scalar `x` (in [1, order)).
Bytes message(Side side, const Scalar& x, const Scalar& w);

// The shared key from the own secret and the peer's message, or the reason
// the peer's message is refused.
[[nodiscard]] std::expected<Key, std::string> shared_key(
    Side own, const Scalar& x, const Scalar& w, std::span<const std::uint8_t> id_a,
    std::span<const std::uint8_t> id_b, std::span<const std::uint8_t> own_message,
    std::span<const std::uint8_t> peer_message);

}  // namespace mox::net::pairing::spake2
