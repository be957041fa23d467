#pragma once

#include <string>
#include <string_view>

#include "mox/live/echo.hpp"
#include "mox/store/home.hpp"

// The echo's note and its summary in the digest.
namespace mox::live::echo {

// "Source: {label}\n{output without its trailing white space}\n".
std::string commune_body(std::string_view label, std::string_view output);

// White space runs collapsed to one blank and trimmed; above 200 characters,
// the first 200 and an ellipsis (U+2026).
std::string summarize(std::string_view text);

// Appends the summary of `output` to the Self perch's "digest.log"; a failed
// append is ignored.
void echo_mirror(const store::Home& home, std::string_view agent, std::string_view context_kind,
                 std::string_view output);

}  // namespace mox::live::echo
