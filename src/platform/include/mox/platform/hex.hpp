#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Bytes as hexadecimal text, as keys, seeds, digests and tokens are written.
namespace mox::platform::hex {

// Two lower-case digits per byte, high nibble first.
std::string encode(std::span<const std::uint8_t> bytes);

// Digits of either case, two per byte, high nibble first; none for an odd
// count or any other character.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace mox::platform::hex
