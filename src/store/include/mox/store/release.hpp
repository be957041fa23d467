#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "mox/proto/identity.hpp"

// Digests written as people and peers compare them.
namespace mox::store::release {

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// The SHA-256 digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace mox::store::release
