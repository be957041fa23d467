#include <gtest/gtest.h>

#include "mox/daemon/daemon_mode.hpp"
#include "mox/platform/process_rules.hpp"
#include "scenario/scenario.hpp"

// The one case of the executable: the whole hosting life, end to end.
TEST(mox_e2e, daemon_hosts_lifecycle_and_survives_brain_restart) { mox::scenario::run_test(); }

int main(int argc, char** argv) {
  mox::platform::process_rules::install();
  if (mox::daemon::is_daemon_command(argc, argv)) return mox::daemon::run_daemon_command();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
