#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "broker_test_support.hpp"
#include "mox/brain/brain.hpp"
#include "mox/platform/base64.hpp"
#include "mox/testkit/wait.hpp"

// The output the child wrote just before it ended reaches a brain before its
// "exit", and a subscriber that stopped reading holds back no other.
namespace mox::brain {

namespace msg = wire::msg;
namespace net = wire::net;

namespace {

using broker::testing::ServedBroker;
using broker::testing::TempHome;
using broker::testing::TestClient;
using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Waits for a line, writes `bytes` of filler and then the marker, and exits.
msg::SpawnReq filler_then_marker(std::size_t bytes) {
  msg::SpawnReq request;
  request.program = "/bin/sh";
  request.args = {
      "-c", "read go; head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' a; printf MARK"};
  request.rows = 24;
  request.cols = 80;
  return request;
}

TEST(BrokerExit, TheLastOutputComesBeforeExit) {
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    auto client = BrainClient::connect(served.pipe, now_ms()).value();
    ASSERT_TRUE(client.spawn(filler_then_marker(200000)));
    ASSERT_TRUE(client.inject("\n"));
    std::vector<std::uint8_t> collector;
    auto waited = client.wait_for_output(bytes_of("MARK"), collector);
    ASSERT_TRUE(waited) << waited.error().message;
  }
}

// "exit" goes to each subscriber through its own writer: one that stopped
// reading holds back nobody else's, and the session leaves the table as soon
// as its child has gone.
TEST(BrokerExit, AViewerThatStoppedReadingHoldsExitBackBriefly) {
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  TestClient controller(served.pipe);
  const auto session = broker::testing::spawn_session(
      controller, "/bin/sh", {"-c", "read go; head -c 512000 /dev/zero | tr '\\0' a; printf MARK"});
  TestClient stalled(served.pipe);
  stalled.send_record("subscribe",
                      msg::SubscribeReq{session, 0, net::AttachIntent::Viewer, std::nullopt});
  ASSERT_TRUE(stalled.next_of("subscribed"));
  TestClient reading(served.pipe);
  reading.send_record("subscribe",
                      msg::SubscribeReq{session, 0, net::AttachIntent::Viewer, std::nullopt});
  ASSERT_TRUE(reading.next_of("subscribed"));
  // The reading viewer reads as the output comes: one that waited for the
  // controller's "exit" first would fall behind by more frames than its queue
  // holds whenever the pty hands the output over in small chunks, and be evicted.
  bool reading_saw_exit = false;
  std::thread viewing([&] { reading_saw_exit = reading.next_of("exit", 20s).has_value(); });
  controller.send_record("input", wire::client::input_request(session, "\n"));

  // Well within the time a write to the stalled viewer could hold anyone.
  EXPECT_TRUE(controller.next_of("exit", 20s));
  viewing.join();
  EXPECT_TRUE(reading_saw_exit);
  EXPECT_EQ(served.broker.session_count(), 0u);
}

// Whoever reads slowly still gets every output frame before "exit".
TEST(BrokerExit, SlowReadersSeeAllOutputBeforeExit) {
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  TestClient controller(served.pipe);
  const auto session = broker::testing::spawn_session(
      controller, "/bin/sh",
      {"-c", "stty -echo; read go; head -c 1200000 /dev/zero | tr '\\0' a; printf MARK"});
  TestClient viewer(served.pipe);
  viewer.send_record("subscribe",
                     msg::SubscribeReq{session, 0, net::AttachIntent::Viewer, std::nullopt});
  ASSERT_TRUE(viewer.next_of("subscribed", {}, wire::client::Passed::Kept));
  controller.send_record("input", wire::client::input_request(session, "\n"));

  // What each saw before its "exit", reading one frame every 20 ms.
  auto read_slowly = [session](TestClient& client) {
    broker::testing::SeenOutput seen{session, ""};
    while (auto envelope = client.next(20s)) {
      if (envelope->kind == "exit") break;
      seen.take(*envelope);
      std::this_thread::sleep_for(20ms);
    }
    return seen.text;
  };
  std::string seen_by_viewer;
  std::thread viewing([&] { seen_by_viewer = read_slowly(viewer); });
  const std::string seen_by_controller = read_slowly(controller);
  viewing.join();
  for (const std::string* seen :
       std::initializer_list<const std::string*>{&seen_by_controller, &seen_by_viewer}) {
    EXPECT_TRUE(seen->ends_with(std::string(1200000, 'a') + "MARK")) << seen->size();
  }
}

// A brain busy while its child prints a burst of more chunks than the
// controller's queue holds and exits. It is owed what it skipped: with the
// backlog holding every skipped chunk, the whole stream before "exit"; where
// the backlog lost some, a later seq it can see as a gap, then everything the
// backlog held.
class PausedController : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PausedController, GetsTheTailBeforeExit) {
  const std::size_t size = GetParam();
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  TestClient client(served.pipe);
  broker::testing::spawn_session(
      client, "/bin/sh",
      {"-c", "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' a; printf END; sleep 0.3"});
  // Busy until the child has gone, but for less than the 5 s after which the
  // controller would lose its place.
  (void)testkit::eventually([&] { return served.broker.session_count() == 0; }, 4s);
  const broker::testing::ReadStream stream = broker::testing::read_until_exit(client);

  ASSERT_TRUE(stream.exit_code);
  ASSERT_FALSE(stream.seqs.empty());
  EXPECT_EQ(stream.seqs.front(), 0u);
  EXPECT_TRUE(stream.rising());
  EXPECT_TRUE(stream.tail.ends_with("END"))
      << stream.seqs.size() << " outputs, the last " << stream.seqs.back();
  const auto gaps = stream.gaps();
  if (gaps.empty())
    EXPECT_EQ(stream.bytes, size + 3);
  else
    EXPECT_GE(stream.seqs.size() - gaps.back(), broker::kBacklogCapacity)
        << "after the gap at seq " << stream.seqs[gaps.back()];
}

INSTANTIATE_TEST_SUITE_P(BrokerExit, PausedController,
                         ::testing::Values(std::size_t{64} << 20, std::size_t{96} << 20),
                         [](const auto& info) { return std::to_string(info.param >> 20) + "MiB"; });

}  // namespace
}  // namespace mox::brain
