#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mox::platform {

// The debug forms used in messages: a string in double quotes, a character in
// single quotes; \0 \t \r \n \\ and the quote escaped by a backslash, every
// other character that is not printable (by its Unicode properties) as
// \u{hex}, in lower case without leading zeros.
std::string debug_quote(std::string_view s);
std::string debug_quote_char(char32_t c);
// An exit code that may be missing (a child ended by a signal): "Some(3)" or "None".
std::string debug_exit_code(const std::optional<int>& code);

}  // namespace mox::platform
