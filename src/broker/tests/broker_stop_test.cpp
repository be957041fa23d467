#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "broker_test_support.hpp"
#include "mox/platform/thread.hpp"
#include "mox/testkit/process_counts.hpp"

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

}  // namespace
}  // namespace mox::broker::testing
