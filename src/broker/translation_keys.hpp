#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The key names a translation binary may send, and the bytes they type.
namespace mox::broker::translation {

using KeyBytes = std::vector<std::uint8_t>;

// The bytes of a key name: trimmed, ASCII-lower-cased and looked up among the
// named keys, then read as "ctrl+X" or "c-X", then as one literal character
// (in the case it was written). None when the name types nothing.
std::optional<KeyBytes> parse_key_name(std::string_view name);

// The control byte of the (lower-cased) text after a control prefix: a letter,
// "space" or one of ?@[\]^_; none for anything else.
std::optional<std::uint8_t> ctrl_key_byte(std::string_view rest);

}  // namespace mox::broker::translation
