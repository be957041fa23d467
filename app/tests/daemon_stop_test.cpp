// The daemon told to stop ends what it hosts and what it holds: every
// session's processes, even those that ignore the terminal's hang-up and
// SIGTERM, and its pipes and their locks.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "daemon_process.hpp"
#include "mox/platform/process_tree.hpp"
#include "mox/testkit/frame_client.hpp"
#include "mox/testkit/process_counts.hpp"
#include "mox/testkit/processes.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/testkit/wait.hpp"

namespace mox::app_testing {
namespace {

using namespace std::chrono_literals;

// The processes of the terminal session a broker's child leads, still running.
std::vector<pid_t> left_of_session(pid_t leader) {
  std::vector<pid_t> left;
  testkit::each_process([&](pid_t pid) {
    const auto stat = platform::process::proc_stat(pid);
    if (stat && stat->session == leader && !testkit::process_ended(pid)) left.push_back(pid);
  });
  return left;
}

// Whatever of the session outlived the daemon, killed when the test ends.
struct SessionKilledAtEnd {
  pid_t leader = 0;
  ~SessionKilledAtEnd() {
    if (leader <= 0) return;
    for (const pid_t pid : left_of_session(leader)) ::kill(pid, SIGKILL);
  }
};

class DaemonStop : public ::testing::TestWithParam<int> {};

TEST_P(DaemonStop, EndsTheSessionsThatIgnoreItRemovesItsPipesAndExitsZero) {
  const testkit::TempDir dir("mox-daemon-test");
  DaemonProcess daemon(dir);
  const Pipes& pipes = daemon.pipes();
  ASSERT_TRUE(testkit::eventually([&] { return every_pipe_answers(pipes); }));
  ASSERT_EQ(testkit::entries_in(pipes.folder), 8u) << "four pipes and their locks";

  auto stream = connect(pipes, pipes.broker);
  ASSERT_TRUE(stream);
  wire::client::FrameClient client(std::move(*stream));
  client.hello(wire::frame::Role::Brain);
  const auto spawned = wire::client::spawn_child(
      client, "sh", {"-c", "trap '' HUP TERM; while :; do sleep 1; done"});
  ASSERT_TRUE(spawned && spawned->pid);
  const auto leader = static_cast<pid_t>(*spawned->pid);
  const SessionKilledAtEnd leftovers{leader};
  // The shell has taken its trap once it runs its first sleep.
  ASSERT_TRUE(testkit::eventually([&] { return left_of_session(leader).size() >= 2; }));

  ASSERT_TRUE(daemon.signal(GetParam()));
  const auto ended = daemon.ended_within(20s);
  ASSERT_TRUE(ended) << "the daemon still runs";
  EXPECT_EQ(ended->code, std::optional(0)) << "ended by signal " << ended->signal.value_or(0);
  EXPECT_TRUE(testkit::eventually([&] { return left_of_session(leader).empty(); }))
      << left_of_session(leader).size() << " processes of the session outlived the daemon";
  EXPECT_EQ(testkit::entries_in(pipes.folder), 0u);
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(::sigabbrev_np(info.param)); });

}  // namespace
}  // namespace mox::app_testing
