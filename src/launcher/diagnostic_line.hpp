#pragma once

#include <string_view>

namespace mox::launcher {

// One line on standard error in one write, so that lines of several threads
// or processes do not mix.
void print_diagnostic(std::string_view line);

}  // namespace mox::launcher
