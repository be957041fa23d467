#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mox::platform::text {

// Trims Unicode White_Space (U+0009-000D, 0020, 0085, 00A0, 1680, 2000-200A,
// 2028, 2029, 202F, 205F, 3000) from both ends of UTF-8 text. U+FEFF is kept.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

bool is_unicode_whitespace(char32_t c);

// Decimal digits with an optional leading '+'; no blanks, no sign '-', no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s);

// Decodes one UTF-8 code point at `pos`; returns the code point and advances `pos`.
// Invalid sequences yield U+FFFD and advance one byte.
char32_t next_code_point(std::string_view s, std::size_t& pos);

// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

// Number of code points in UTF-8 text.
std::size_t count_code_points(std::string_view s);

std::string to_lower_ascii(std::string_view s);

// The text's bytes as they are, for the codecs and digests that take bytes.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace mox::platform::text
