/*
 * Computes one side of a SPAKE2 exchange with libsodium. The password becomes the scalar w,
 * random_scalar draws the secret x, message() hides x·G behind the side's blinding element, and
 * shared_key() takes the peer's blinding off and hashes the result together with both ids and both
 * messages. No state is kept between calls: the caller must pass shared_key() the same x and w it
 * gave message(), and the message that came out. The two keys match only if both sides use the
 * same w and ids.
 */
#include "spake2.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>

#include "mox/platform/big_endian.hpp"
#include "mox/platform/fatal.hpp"
#include "mox/platform/hex.hpp"
#include "mox/proto/crypto.hpp"
#include "mox/proto/sodium.hpp"
#include "pairing_labels.hpp"

namespace mox::net::pairing::spake2 {
namespace {

using platform::big_endian::put_lp;

// The decoded bytes are used without a check, so the text must be valid hex for at most 32 bytes.
// Its one caller passes label constants.
Point point_of(std::string_view hex_text) {
  auto bytes = platform::hex::decode(hex_text);
  Point point{};
  std::copy(bytes->begin(), bytes->end(), point.begin());
  return point;
}

Side other(Side side) { return side == Side::A ? Side::B : Side::A; }

// Whether `x` is below the group order: reducing it changes nothing.
bool is_reduced(const Scalar& x) {
  // Scalars are little-endian, so zero bytes at the end widen x without changing its value.
  std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
  std::copy(x.begin(), x.end(), wide.begin());
  Scalar reduced{};
  crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
  return sodium_memcmp(reduced.data(), x.data(), x.size()) == 0;
}

// The compressed identity is y = 1 in little-endian form: a first byte of 1 and zeros after it.
bool is_identity(const Point& point) {
  Point identity{};
  identity[0] = 1;
  return point == identity;
}

}  // namespace

Point blinding_element(Side side) {
  return point_of(side == Side::A ? labels::kSpakeMHex : labels::kSpakeNHex);
}

Scalar password_scalar(std::span<const std::uint8_t> password) {
  proto::sodium::ensure_ready();
  Bytes input(labels::kSpakeIdentity.begin(), labels::kSpakeIdentity.end());
  input.insert(input.end(), password.begin(), password.end());
  std::array<std::uint8_t, crypto_hash_sha512_BYTES> hash{};
  crypto_hash_sha512(hash.data(), input.data(), input.size());
  // Reducing 64 hash bytes rather than 32 leaves almost no bias in w.
  Scalar w{};
  crypto_core_ed25519_scalar_reduce(w.data(), hash.data());
  return w;
}

Scalar random_scalar() {
  proto::sodium::ensure_ready();
  // As libsodium draws one, but from the system's one source of random bytes:
  // 253 random bits until they are a scalar below the group order other than 0.
  Scalar x{};
  do {
    proto::crypto::random_bytes(x);
    // The last byte is the most significant. Clearing its top three bits leaves 2^253 values, and
    // the order lies just above 2^252, so about every second draw is kept.
    x[31] &= 0x1f;
  } while (!is_reduced(x) || sodium_is_zero(x.data(), x.size()));
  return x;
}

Bytes message(Side side, const Scalar& x, const Scalar& w) {
  proto::sodium::ensure_ready();
  Point xg{}, blind{}, sum{};
  const Point base = blinding_element(side);
  // x is never 0, so x·G cannot fail.
  if (crypto_scalarmult_ed25519_base_noclamp(xg.data(), x.data()) != 0)
    platform::fatal("SPAKE2: x·G failed for a scalar that is not 0");
  Bytes out{static_cast<std::uint8_t>(side)};
  // The blinding element has prime order: w·M fails only as the identity
  // (w = 0), which adds nothing.
  if (crypto_scalarmult_ed25519_noclamp(blind.data(), w.data(), base.data()) != 0) {
    out.insert(out.end(), xg.begin(), xg.end());
    return out;
  }
  crypto_core_ed25519_add(sum.data(), xg.data(), blind.data());
  out.insert(out.end(), sum.begin(), sum.end());
  return out;
}

std::expected<Key, std::string> shared_key(Side own, const Scalar& x, const Scalar& w,
                                           std::span<const std::uint8_t> id_a,
                                           std::span<const std::uint8_t> id_b,
                                           std::span<const std::uint8_t> own_message,
                                           std::span<const std::uint8_t> peer_message) {
  proto::sodium::ensure_ready();
  const Side peer = other(own);
  if (peer_message.size() != kMessageLen) {
    return std::unexpected(
        fmt::format("SPAKE2 message must be {} bytes, got {}", kMessageLen, peer_message.size()));
  }
  // A side's own message sent back to it stops here: side A, 0x41, accepts only 0x42.
  if (peer_message[0] != static_cast<std::uint8_t>(peer)) {
    return std::unexpected(fmt::format("SPAKE2 message has side byte 0x{:02x}, expected 0x{:02x}",
                                       peer_message[0], static_cast<std::uint8_t>(peer)));
  }
  Point element{};
  std::copy(peer_message.begin() + 1, peer_message.end(), element.begin());
  // The validity test that follows would refuse the identity too; testing it first gives it its
  // own text.
  if (is_identity(element)) return std::unexpected("SPAKE2 message is the identity element");
  if (!crypto_core_ed25519_is_valid_point(element.data())) {
    return std::unexpected("SPAKE2 message is not an element of the prime-order group");
  }
  // K = x·(S − w·peer's blinding element)
  Point blind{}, unblinded{}, k{};
  const Point base = blinding_element(peer);
  // A failure means w = 0. The peer's message() added no blinding in that case, so there is none
  // to take off.
  if (crypto_scalarmult_ed25519_noclamp(blind.data(), w.data(), base.data()) == 0) {
    crypto_core_ed25519_sub(unblinded.data(), element.data(), blind.data());
  } else {
    unblinded = element;
  }
  // Happens when the peer's element was nothing but its blinding, which leaves the identity after
  // the subtraction.
  if (crypto_scalarmult_ed25519_noclamp(k.data(), x.data(), unblinded.data()) != 0) {
    return std::unexpected("SPAKE2 shared element is the identity");
  }

  // Ordered by side and not by own and peer, so that both sides hash the same bytes.
  const auto message_a = own == Side::A ? own_message : peer_message;
  const auto message_b = own == Side::A ? peer_message : own_message;
  Bytes input;
  put_lp(input, id_a);
  put_lp(input, id_b);
  put_lp(input, message_a);
  put_lp(input, message_b);
  put_lp(input, k);
  put_lp(input, w);
  return proto::crypto::sha256(input);
}

}  // namespace mox::net::pairing::spake2
