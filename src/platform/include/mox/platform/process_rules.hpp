#pragma once

// Process-wide rules every executable and test binary installs first thing.
namespace mox::platform::process_rules {

// Ignores SIGPIPE: a write to a closed socket or pipe must come back as EPIPE.
void install();

}  // namespace mox::platform::process_rules
