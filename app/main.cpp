// The executable: the end-to-end hosting scenario as its one test case, with
// no arguments or the test framework's own flags, and the daemon with exactly
// "daemon run --detached". Anything else is refused before anything runs, so
// that a mistyped daemon command cannot pass for a daemon that started.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "mox/daemon/daemon_mode.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/process_rules.hpp"
#include "mox/platform/stop_signals.hpp"
#include "scenario/scenario.hpp"

// The one case of the executable: the whole hosting life, end to end.
TEST(mox_e2e, daemon_hosts_lifecycle_and_survives_brain_restart) { mox::scenario::run_test(); }

namespace {

constexpr std::string_view kUsage =
    "usage: mox-e2e [test framework flags]   the end-to-end hosting scenario, as one test case\n"
    "   or: mox-e2e daemon run --detached    the daemon of the home that MOX_HOME names\n";

// What the test framework takes for a call for its help: "--help" and the
// flags of its own prefix it does not know, which it leaves in place.
bool asks_framework_help(std::string_view arg) {
  for (const std::string_view dashes : {"--", "-", "/"})
    if (arg.starts_with(dashes)) {
      const std::string_view flag = arg.substr(dashes.size());
      return arg == "--help" || flag.starts_with("gtest_") || flag.starts_with("gtest-");
    }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  mox::platform::process_rules::install();
  if (const auto code = mox::daemon::run_if_daemon_command(argc, argv)) return *code;
  // No test may ask a time server outside this machine.
  mox::platform::env::set("MOX_NTP_SERVER", "off");
  // Takes its flags out of the arguments, and prints its help when asked.
  ::testing::InitGoogleTest(&argc, argv);
  bool help = false;
  std::string unknown;
  for (int i = 1; i < argc; ++i) {
    if (asks_framework_help(argv[i])) {
      help = true;
      continue;
    }
    if (!unknown.empty()) unknown += ' ';
    unknown += argv[i];
  }
  if (!unknown.empty()) {
    std::fprintf(stderr, "mox-e2e: unknown arguments \"%s\"\n%.*s", unknown.c_str(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 64;
  }
  if (help) {
    std::printf("\n%.*s", static_cast<int>(kUsage.size()), kUsage.data());
    return 0;
  }
  // Before the scenario starts a thread: a stop ends it, and what it started,
  // with its temporary folders removed.
  mox::platform::stop_signals::block();
  mox::platform::stop_signals::end_at_stop();
  return RUN_ALL_TESTS();
}
