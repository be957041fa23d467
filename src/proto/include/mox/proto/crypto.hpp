#pragma once

#include <array>
#include <cstdint>
#include <span>

// The digests, MACs and key derivation of the machine id, the shell links, the
// seed proof and the rendezvous: one place that speaks to OpenSSL. And the one
// source of random bytes that every part of the system draws from.
namespace mox::proto::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> data);
// HKDF-SHA-256 (RFC 5869) without a salt, filling `out`; empty keying material is valid.
void hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out);
Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// In time that does not depend on where the bytes differ; unequal lengths never match.
bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// From the operating system's random source; a failing source is fatal.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace mox::proto::crypto
