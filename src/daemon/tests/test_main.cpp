#include <gtest/gtest.h>

#include "mox/daemon/daemon_mode.hpp"
#include "mox/platform/process_rules.hpp"

// This binary is also the daemon its launch tests start, as the launcher
// starts the current executable: the daemon command is recognised before
// anything else. (This main takes the place of the shared test main.)
int main(int argc, char** argv) {
  mox::platform::process_rules::install();
  if (mox::daemon::is_daemon_command(argc, argv)) return mox::daemon::run_daemon_command();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
