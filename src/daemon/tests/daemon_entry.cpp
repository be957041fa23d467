#include <optional>

#include "mox/daemon/daemon_mode.hpp"
#include "mox/testkit/own_entry.hpp"

// This binary is also the daemon its launch tests start, as the launcher
// starts the current executable: the shared test main runs the daemon
// command in place of the tests.
namespace {

std::optional<int> daemon_entry(int argc, char** argv) {
  if (!mox::daemon::is_daemon_command(argc, argv)) return std::nullopt;
  return mox::daemon::run_daemon_command();
}

const bool daemon_entry_set = mox::testkit::set_own_entry(daemon_entry);

}  // namespace
