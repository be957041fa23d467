#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "broker_test_support.hpp"
#include "mox/brain/brain.hpp"

// "exit" skips the subscriber queues; the output the child wrote just before
// it ended must still reach a brain first, and a subscriber that stopped
// reading must not hold "exit" back for long.
namespace mox::brain {

namespace msg = wire::msg;
namespace net = wire::net;

namespace {

using broker::testing::ServedBroker;
using broker::testing::TempHome;
using broker::testing::TestClient;
using Clock = std::chrono::steady_clock;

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

TEST(BrokerExit, AViewerThatStoppedReadingHoldsExitBackBriefly) {
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  auto client = BrainClient::connect(served.pipe, now_ms()).value();
  const auto session = client.spawn(filler_then_marker(3'000'000)).value();
  TestClient stalled(served.pipe);
  stalled.send_record("subscribe",
                      msg::SubscribeReq{session, 0, net::AttachIntent::Viewer, std::nullopt});
  ASSERT_TRUE(stalled.next_of("subscribed"));
  ASSERT_TRUE(client.inject("\n"));

  std::vector<std::uint8_t> collector;
  auto waited = client.wait_for_output(bytes_of("MARK"), collector);
  ASSERT_TRUE(waited) << waited.error().message;
  const auto marked = Clock::now();
  std::vector<std::uint8_t> rest;
  auto ended = client.wait_for_output(bytes_of("never printed"), rest);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "session exited before the expected output arrived");
  EXPECT_LT(Clock::now() - marked, std::chrono::seconds(2));
}

}  // namespace
}  // namespace mox::brain
