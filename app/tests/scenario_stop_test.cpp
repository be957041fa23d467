// The scenario stopped by SIGTERM or SIGINT ends as that signal ends a
// program, with its temporary folders gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "daemon_process.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/process.hpp"
#include "mox/testkit/process_counts.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/testkit/wait.hpp"

namespace mox::app_testing {
namespace {

using namespace std::chrono_literals;

// Killed and reaped when the test ends, if it still runs then.
struct EndedAtEnd {
  platform::Child& child;
  ~EndedAtEnd() {
    // Best effort: one that has ended has nothing to kill; the wait reaps it.
    (void)child.kill();
    (void)child.wait();
  }
};

class ScenarioStop : public ::testing::TestWithParam<int> {};

TEST_P(ScenarioStop, EndsByTheSignalWithItsTemporaryFoldersRemoved) {
  const testkit::TempDir dir("mox-e2e-test");
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  platform::process::Command command;
  command.program = programs::mox_e2e;
  command.env =
      platform::env::with_overrides(platform::env::snapshot(), {{"TMPDIR", tmp.string()}});
  auto spawned = platform::process::spawn(command);
  ASSERT_TRUE(spawned) << spawned.error().message;
  platform::Child& scenario = spawned->child;
  const EndedAtEnd ended_at_end{scenario};
  // Its home, its drops and its pipes.
  ASSERT_TRUE(testkit::eventually([&] { return testkit::entries_in(tmp) >= 3; }, 30s));

  ASSERT_TRUE(scenario.signal(GetParam()));
  const auto ended = scenario.wait_for(30s);
  ASSERT_TRUE(ended && *ended) << "the scenario still runs";
  EXPECT_EQ((*ended)->signal, std::optional(GetParam()));
  EXPECT_TRUE(testkit::eventually([&] { return testkit::entries_in(tmp) == 0; }))
      << testkit::entries_in(tmp) << " folders left";
}

INSTANTIATE_TEST_SUITE_P(Signals, ScenarioStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(::sigabbrev_np(info.param)); });

}  // namespace
}  // namespace mox::app_testing
