#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "broker_test_support.hpp"
#include "mox/brain/brain.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/wire/msg_session.hpp"

// A brain dropped at many points while its session streams, each time with
// frames still unread on its connection: its successors together take every
// byte of the stream once, in order.
namespace mox::brain {

namespace {

namespace msg = wire::msg;
using broker::testing::ServedBroker;
using broker::testing::TempHome;

constexpr int kLines = 10000;

msg::SpawnReq streaming_child() {
  msg::SpawnReq request;
  request.program = "/bin/sh";
  // The stream starts once "go" is typed, so that none of it precedes "spawned".
  request.args = {"-c", fmt::format("stty -echo; echo READY; read go; i=0; while [ $i -lt {} ]; do "
                                    "echo \"line $i\"; i=$((i+1)); done; echo END; exec cat",
                                    kLines)};
  request.rows = 24;
  request.cols = 80;
  return request;
}

// A connection whose reads fail after 5 s of silence, so that a stream that
// stops short fails the test instead of hanging it.
platform::local_socket::Stream bounded_connection(const std::string& pipe) {
  auto stream = wire::transport::connect(pipe).value();
  const auto bounded = platform::fd_io::bound_transfers(
      stream.fd(), platform::fd_io::Transfers::Receives, std::chrono::seconds(5));
  EXPECT_TRUE(bounded) << bounded.error().message;
  return stream;
}

std::string expected_stream() {
  std::string text;
  for (int line = 0; line < kLines; ++line) text += fmt::format("line {}\r\n", line);
  return text + "END\r\n";
}

// A brain dropped before it read anything may have its "subscribe" served
// after its successor's: control must still end with the successor.
TEST(BrainKillFault, SuccessorsOfBrainsDroppedMidStreamTakeEveryByteOnce) {
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  auto client = BrainClient::over_stream(bounded_connection(served.pipe), now_ms()).value();
  const auto session = client.spawn(streaming_child()).value();
  std::vector<std::uint8_t> ready;
  const std::string_view ready_marker = "READY\r\n";
  const auto last_ready = client.wait_for_output(
      {reinterpret_cast<const std::uint8_t*>(ready_marker.data()), ready_marker.size()}, ready);
  ASSERT_TRUE(last_ready) << last_ready.error().message;
  const std::uint64_t resume_after_ready = client.handoff_snapshot().resume;
  ASSERT_TRUE(client.inject("go\n"));

  const std::string expected = expected_stream();
  // How many pieces of output each brain takes before it is dropped.
  constexpr std::array<int, 6> kReads{0, 1, 1, 2, 3, 5};
  std::string taken;
  // Every piece follows the one before it, whichever brain reads it: a jump
  // means pieces were lost between two brains.
  std::uint64_t next_seq = resume_after_ready;
  int generation = 0;
  for (; taken.size() < expected.size() && generation < 1000; ++generation) {
    for (int pieces = 0; pieces < kReads[generation % kReads.size()];) {
      auto event = client.recv_event();
      ASSERT_TRUE(event) << event.error().message;
      if (const auto* output = event->get<BrainEvent::Output>()) {
        ASSERT_EQ(output->session_id, session);
        ASSERT_EQ(output->seq, next_seq) << "generation " << generation;
        ++next_seq;
        taken.append(output->data.begin(), output->data.end());
        ++pieces;
      }
      if (taken.size() >= expected.size()) break;
    }
    const auto snapshot = client.handoff_snapshot();
    auto successor =
        BrainClient::handoff_over_stream(bounded_connection(served.pipe), snapshot, now_ms());
    ASSERT_TRUE(successor) << successor.error().message;
    client = std::move(*successor);
  }
  // A piece is at most one 8 KiB read of the terminal, so the first six brains
  // cannot take the whole stream.
  EXPECT_GT(generation, 6);
  const auto differs = std::mismatch(taken.begin(), taken.end(), expected.begin(), expected.end());
  EXPECT_TRUE(taken == expected) << taken.size() << " bytes taken of " << expected.size()
                                 << ", the first wrong at " << (differs.first - taken.begin());
}

}  // namespace
}  // namespace mox::brain
