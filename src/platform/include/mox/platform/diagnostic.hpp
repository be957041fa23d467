#pragma once

#include <functional>
#include <string_view>

// Diagnostic lines: a failure that must not stop the work, or a notice, as one
// line on standard error that begins with its upper-case tag and a colon
// ("TRANSLATION_FAULT: ", "ADAPTER_SKIP:"). Each line goes out in one write,
// so the lines of several threads or processes do not mix.
namespace mox::platform::diagnostic {

// What receives the lines in place of standard error: a test's own.
using Sink = std::function<void(std::string_view tag, std::string_view text)>;

// The line "{tag}{text}"; a tag carries its own colon and blank.
void print(std::string_view tag, std::string_view text);

// From now on the lines go to `sink` (none: to standard error again); gives
// back the sink it replaces. A sink must not print diagnostics itself.
Sink swap_sink(Sink sink);

}  // namespace mox::platform::diagnostic
