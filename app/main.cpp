#include <gtest/gtest.h>

#include "mox/daemon/daemon_mode.hpp"
#include "mox/testkit/own_entry.hpp"
#include "scenario/scenario.hpp"

// The one case of the executable: the whole hosting life, end to end.
TEST(mox_e2e, daemon_hosts_lifecycle_and_survives_brain_restart) { mox::scenario::run_test(); }

namespace {

// Started as the daemon, the executable serves instead of running the case.
const bool daemon_entry_set = mox::testkit::set_own_entry(mox::daemon::run_if_daemon_command);

}  // namespace
