#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Digests written as people and peers compare them.
namespace mox::store::release {

// The SHA-256 digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace mox::store::release
