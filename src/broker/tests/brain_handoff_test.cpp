#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "broker_test_support.hpp"
#include "mox/brain/brain.hpp"
#include "mox/platform/text.hpp"

// Hand-offs against a real broker and a real pty child: every brain types a
// marker and goes without reading it; its successor must see it exactly once.
namespace mox::brain {

namespace msg = wire::msg;

namespace {

using broker::testing::ServedBroker;
using broker::testing::TempHome;

using platform::text::bytes_of;

std::size_t count_of(const std::vector<std::uint8_t>& bytes, std::string_view marker) {
  std::size_t count = 0;
  for (auto at = bytes.begin();; ++at) {
    at = std::search(at, bytes.end(), marker.begin(), marker.end());
    if (at == bytes.end()) return count;
    ++count;
  }
}

// Reads until `marker` is in `collector`.
void wait_for(BrainClient& client, std::string_view marker, std::vector<std::uint8_t>& collector) {
  auto waited = client.wait_for_output(bytes_of(marker), collector);
  ASSERT_TRUE(waited) << waited.error().message;
}

msg::SpawnReq quiet_cat() {
  msg::SpawnReq request;
  request.program = "/bin/sh";
  // No terminal echo, so each typed line comes back once, from cat.
  request.args = {"-c", "stty -echo; echo READY; exec cat"};
  request.rows = 24;
  request.cols = 80;
  return request;
}

std::string marker(int generation) { return fmt::format("<mark {}>", generation); }

TEST(BrainHandoff, TenHandoffsInARowLoseNothingAndRepeatNothing) {
  TempHome home;
  ServedBroker served = ServedBroker::start(home);

  auto client = BrainClient::connect(served.pipe, now_ms()).value();
  const auto session = client.spawn(quiet_cat()).value();
  const auto pid = served.broker.session_pid(session);
  ASSERT_TRUE(pid);
  std::vector<std::uint8_t> seen;
  wait_for(client, "READY", seen);

  for (int generation = 1; generation <= 10; ++generation) {
    SCOPED_TRACE(generation);
    // The marker goes in and the brain is dropped before it reads anything.
    ASSERT_TRUE(client.inject(marker(generation) + "\n"));
    const auto snapshot = client.handoff_snapshot();
    client = BrainClient::connect_handoff(served.pipe, snapshot, now_ms()).value();

    EXPECT_EQ(client.generation(), static_cast<std::uint64_t>(generation));
    EXPECT_EQ(client.active_session().value(), session);
    EXPECT_EQ(served.broker.session_pid(session), pid);
    EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), 0);

    std::vector<std::uint8_t> collector;
    wait_for(client, marker(generation), collector);
    // A line typed after the marker shows whether a copy followed it.
    const auto sync = fmt::format("<sync {}>", generation);
    ASSERT_TRUE(client.inject(sync + "\n"));
    wait_for(client, sync, collector);
    EXPECT_EQ(count_of(collector, marker(generation)), 1u);
    EXPECT_EQ(count_of(collector, marker(generation - 1)), 0u);
    EXPECT_EQ(count_of(collector, "READY"), 0u);
  }

  ASSERT_TRUE(client.kill());
  std::vector<std::uint8_t> rest;
  auto ended = client.wait_for_output(bytes_of("never printed"), rest);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "session exited before the expected output arrived");
}

}  // namespace
}  // namespace mox::brain
