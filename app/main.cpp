#include <gtest/gtest.h>

#include <optional>

#include "mox/daemon/daemon_mode.hpp"
#include "mox/testkit/own_entry.hpp"
#include "scenario/scenario.hpp"

// The one case of the executable: the whole hosting life, end to end.
TEST(mox_e2e, daemon_hosts_lifecycle_and_survives_brain_restart) { mox::scenario::run_test(); }

namespace {

// Started as the daemon, the executable serves instead of running the case.
std::optional<int> daemon_entry(int argc, char** argv) {
  if (!mox::daemon::is_daemon_command(argc, argv)) return std::nullopt;
  return mox::daemon::run_daemon_command();
}

const bool daemon_entry_set = mox::testkit::set_own_entry(daemon_entry);

}  // namespace
