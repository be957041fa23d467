#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "mox/daemon/daemon_mode.hpp"
#include "mox/platform/process_rules.hpp"
#include "scenario/scenario.hpp"

namespace {

bool is_daemon_command(int argc, char** argv) {
  return argc == 4 && std::string_view(argv[1]) == "daemon" && std::string_view(argv[2]) == "run" &&
         std::string_view(argv[3]) == "--detached";
}

}  // namespace

// The one case of the executable: the whole hosting life, end to end.
TEST(mox_e2e, daemon_hosts_lifecycle_and_survives_brain_restart) { mox::scenario::run_test(); }

int main(int argc, char** argv) {
  mox::platform::process_rules::install();
  if (is_daemon_command(argc, argv)) {
    const auto error = mox::daemon::run_daemon(mox::store::Home::from_env());
    std::fprintf(stderr, "daemon: %s\n", error.message.c_str());
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
