#include <gtest/gtest.h>
#include <signal.h>

#include "mox/testkit/served_broker.hpp"
#include "mox/testkit/temp_home.hpp"
#include "scenario/check.hpp"
#include "scenario/fixtures.hpp"

namespace mox::scenario {
namespace {

TEST(ScenarioPipeName, CountsUpWithinTheProcess) {
  const auto first = pipe_name("broker");
  const auto second = pipe_name("broker");
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.starts_with(fmt::format("mox-daemon-b9-broker-{}-", ::getpid()))) << first;
  EXPECT_TRUE(first.ends_with(".sock")) << first;
}

TEST(ScenarioManifest, ParsesWithTheDropsFolderAsBothDropFolders) {
  const auto manifest = manifest_fixture("/tmp/drops folder");
  EXPECT_EQ(manifest.session.commune_dir, "/tmp/drops folder");
  EXPECT_EQ(manifest.session.signoff_dir, "/tmp/drops folder");
  EXPECT_TRUE(manifest.session.psyche_init.has_value());
  EXPECT_TRUE(manifest.session.echo_commune.has_value());
}

// A successor whose resume point skips the marker its predecessor typed, as a
// broker that did not honour the offset would: the replay check must fail
// with its own text, not pass or hang. The child is killed so that the wait
// ends with the session's exit.
TEST(ScenarioReplayCheck, FailsWhenTheResumeOffsetIsNotHonoured) {
  testkit::TempHome home;
  auto served = testkit::ServedBroker::start(home);
  auto cold = connect_cold(served.pipe, 1);
  const auto session = cold.spawn(echo_spawn_request());
  ASSERT_TRUE(session) << session.error().message;
  ASSERT_TRUE(cold.inject("MARKER_1_DONE\r"));
  auto snapshot = cold.handoff_snapshot();
  snapshot.resume += 1000;
  { auto dropped = std::move(cold); }

  auto successor = connect_after_handoff(served.pipe, snapshot, 2);
  const auto pid = served.broker.session_pid(*session);
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);

  std::vector<std::uint8_t> collector;
  try {
    wait_for_marker(successor, "MARKER_1_DONE", collector);
    FAIL() << "the replay check passed without the replay";
  } catch (const CheckFailure& failure) {
    EXPECT_TRUE(failure.message.starts_with("gapless resume must replay MARKER_1_DONE: "))
        << failure.message;
  }
}

}  // namespace
}  // namespace mox::scenario
