#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "broker_test_support.hpp"
#include "mox/platform/process_tree.hpp"
#include "mox/platform/thread.hpp"
#include "mox/testkit/process_counts.hpp"
#include "mox/testkit/processes.hpp"

// A stopped broker leaves nothing of its own behind: no thread that served it
// and no descriptor it opened, also after many brokers in one process.
namespace mox::broker::testing {
namespace {

namespace msg = wire::msg;
namespace net = wire::net;

using testkit::busy_threads;
using testkit::open_descriptors;

struct Counts {
  std::size_t threads = 0;
  std::size_t fds = 0;
};

// A thread ends its body just before it takes the idle name, so the counts
// are given a moment to come back. At most the baseline: a thread that an
// earlier test left running may end meanwhile.
bool back_to(const Counts& before, Counts& now) {
  return testkit::eventually([&] {
    now = {busy_threads(), open_descriptors()};
    return now.threads <= before.threads && now.fds <= before.fds;
  });
}

// A session with a controller, a viewer and a translation binary: every kind
// of thread a session runs.
std::uint64_t spawn_watched_session(TestClient& controller, TestClient& viewer) {
  msg::SpawnReq req;
  req.program = "cat";
  req.rows = 24;
  req.cols = 80;
  req.translation_binary = programs::translator_fixture;
  controller.send_record("spawn", req);
  auto spawned = controller.next_of("spawned");
  if (!spawned) {
    ADD_FAILURE() << "no spawned";
    return 0;
  }
  const auto session = record::read<msg::Spawned>(spawned->payload)->session_id;
  viewer.send_record("subscribe",
                     msg::SubscribeReq{session, 0, net::AttachIntent::Viewer, std::nullopt});
  EXPECT_TRUE(viewer.next_of("subscribed"));
  return session;
}

TEST(BrokerStop, AHundredBrokersStartedAndStoppedLeaveThreadsAndDescriptorsWhereTheyWere) {
  TempHome home;
  const Counts before{busy_threads(), open_descriptors()};
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    ServedBroker served = ServedBroker::start(home);
    TestClient controller(served.pipe);
    TestClient viewer(served.pipe);
    const auto session = spawn_watched_session(controller, viewer);
    const auto pid = served.broker.session_pid(session);
    ASSERT_TRUE(pid);

    served.broker.stop();
    EXPECT_EQ(served.broker.session_count(), 0u);
    EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0);
    EXPECT_TRUE(controller.ends_within(5s));
    EXPECT_TRUE(viewer.ends_within(5s));
  }
  Counts after;
  EXPECT_TRUE(back_to(before, after)) << "threads " << before.threads << " -> " << after.threads
                                      << ", descriptors " << before.fds << " -> " << after.fds;
}

TEST(BrokerStop, AStoppedBrokerServesNoMoreAndFreesItsName) {
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  served.broker.stop();
  const auto served_again = served.broker.serve();
  EXPECT_EQ(served_again.message, "the broker was stopped");
  EXPECT_FALSE(wire::transport::connect(served.pipe));
  auto rebound =
      Broker::bind({.pipe = served.pipe, .home = home, .journal_path = home.root() / "again.log"});
  ASSERT_TRUE(rebound) << rebound.error().message;
  rebound->stop();
}

// The processes still running whose command line begins with `line`.
std::vector<pid_t> processes_running(std::string_view line) {
  std::vector<pid_t> found;
  testkit::each_process([&](pid_t pid) {
    if (testkit::proc_file(pid, "cmdline").starts_with(line) && !testkit::process_ended(pid))
      found.push_back(pid);
  });
  return found;
}

// A stop kills each child with what it started; a process that left the
// child's tree before still holds the terminal, and so the session's reader.
// A stop within a time gives up on it then, having let go of all the rest.
TEST(BrokerStop, WithinATimeItGivesUpOnlyOnATerminalHeldOutsideTheChildsTree) {
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  TestClient controller(served.pipe);
  // "setsid -f" forks and its parent ends: the sleep is nobody's child of ours.
  const std::string left(
      "sleep\0"
      "31.4159",
      13);
  const auto pid = wire::client::spawn_child(
      controller, "sh", {"-c", "setsid -f sleep \"$0\"; exec sleep 30", "31.4159"});
  ASSERT_TRUE(pid && pid->pid);
  std::vector<pid_t> strays;
  ASSERT_TRUE(testkit::eventually([&] {
    strays = processes_running(left);
    return strays.size() == 1;
  }));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(served.broker.stop_within(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(testkit::process_ended(static_cast<pid_t>(*pid->pid)));
  EXPECT_FALSE(wire::transport::connect(served.pipe));
  ::kill(strays.front(), SIGKILL);
}

TEST(BrokerStop, WithinATimeItEndsEverySessionWhoseProcessesAllWentWithTheChild) {
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  TestClient controller(served.pipe);
  const auto spawned = wire::client::spawn_child(
      controller, "sh", {"-c", "trap '' HUP TERM; sleep 300 & setsid sleep 301 & sleep 302"});
  ASSERT_TRUE(spawned && spawned->pid);
  const auto leader = static_cast<pid_t>(*spawned->pid);
  std::vector<pid_t> started;
  ASSERT_TRUE(testkit::eventually([&] {
    started = platform::process::descendants(leader);
    return started.size() == 3;
  }));
  EXPECT_TRUE(served.broker.stop_within(10s));
  EXPECT_EQ(served.broker.session_count(), 0u);
  for (const pid_t pid : started)
    EXPECT_TRUE(testkit::eventually([pid] { return testkit::process_ended(pid); })) << pid;
}

}  // namespace
}  // namespace mox::broker::testing
