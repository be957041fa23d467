#include "mox/daemon/daemon_mode.hpp"
#include "mox/testkit/own_entry.hpp"

// This binary is also the daemon its launch tests start, as the launcher
// starts the current executable: the shared test main runs the daemon
// command in place of the tests.
namespace {

const bool daemon_entry_set = mox::testkit::set_own_entry(mox::daemon::run_if_daemon_command);

}  // namespace
