#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace mox::net::hex {

// Hexadecimal digits of either case, two per byte, high nibble first; none
// for an odd count or any other character.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace mox::net::hex
