#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "broker_test_support.hpp"
#include "mox/brain/brain.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/platform/text.hpp"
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

using platform::text::bytes_of;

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
  const auto last_ready = client.wait_for_output(bytes_of("READY\r\n"), ready);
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

// Each of 30 brains calls sessions() three times, which reads on to its reply
// and holds the output it passes, and each time waits for one line; then it
// is dropped with output held. Its snapshot names the first piece its caller
// did not take, so the brains together still take every byte once, in order.
TEST(BrainKillFault, SuccessorsOfBrainsDroppedWithOutputHeldTakeEveryByteOnce) {
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  auto client = BrainClient::over_stream(bounded_connection(served.pipe), now_ms()).value();
  ASSERT_TRUE(client.spawn(streaming_child()));
  std::vector<std::uint8_t> ready;
  ASSERT_TRUE(client.wait_for_output(bytes_of("READY\r\n"), ready));
  ASSERT_TRUE(client.inject("go\n"));

  const std::string expected = expected_stream();
  std::vector<std::uint8_t> taken;
  const auto take_until = [&](std::string_view marker) {
    std::vector<std::uint8_t> piece;
    auto waited = client.wait_for_output(bytes_of(marker), piece);
    taken.insert(taken.end(), piece.begin(), piece.end());
    // A chain that lost pieces reaches the end early and waits for more in vain.
    EXPECT_TRUE(waited) << waited.error().message;
    return waited.has_value();
  };
  const auto ended = [&] { return bytes_contain(taken, bytes_of("END\r\n")); };
  for (int generation = 0; generation < 30 && !ended(); ++generation) {
    for (int call = 0; call < 3 && !ended(); ++call) {
      auto listed = client.sessions();
      ASSERT_TRUE(listed) << listed.error().message;
      ASSERT_TRUE(take_until("\n")) << "generation " << generation;
    }
    const auto snapshot = client.handoff_snapshot();
    auto successor =
        BrainClient::handoff_over_stream(bounded_connection(served.pipe), snapshot, now_ms());
    ASSERT_TRUE(successor) << successor.error().message;
    client = std::move(*successor);
  }
  if (!ended()) {
    ASSERT_TRUE(take_until("END\r\n"));
  }
  const std::string text(taken.begin(), taken.end());
  const auto differs = std::mismatch(text.begin(), text.end(), expected.begin(), expected.end());
  EXPECT_TRUE(text == expected) << text.size() << " bytes taken of " << expected.size()
                                << ", the first wrong at " << (differs.first - text.begin());
}

}  // namespace
}  // namespace mox::brain
