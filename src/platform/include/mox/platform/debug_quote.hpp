#pragma once

#include <string>
#include <string_view>

namespace mox::platform {

// The debug forms used in messages: a string in double quotes, a character in
// single quotes; \0 \t \r \n \\ and the quote escaped by a backslash, other
// control characters as \u{hex}.
std::string debug_quote(std::string_view s);
std::string debug_quote_char(char32_t c);

}  // namespace mox::platform
