/*
 * Ignores SIGPIPE process-wide, so writing to a closed pipe fails with EPIPE instead.
 */
#include "mox/platform/process_rules.hpp"

#include <csignal>

namespace mox::platform::process_rules {

void install() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace mox::platform::process_rules
