#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker_test_support.hpp"
#include "mox/wire/msg.hpp"

// A brain that was busy for a while, against a real broker and a real pty
// child: it still gets the tail of the output without the child printing
// again, and always its session's "exit".
namespace mox::broker::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBurst = std::size_t{40} << 20;

std::string burst_then(std::string_view then) {
  return fmt::format("head -c {} /dev/zero | tr '\\0' a; {}", kBurst, then);
}

bool prompted(const ReadStream& stream) { return stream.tail.ends_with("PROMPT"); }

// The child prints a burst larger than the controller's queue and then waits
// quietly at its prompt: the brain that was busy through the burst gets the
// rest as soon as it reads again, prompt included.
TEST(BusyBrain, GetsThePromptAfterAQuietTail) {
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  TestClient client(served.pipe);
  const ShellChild child(client, burst_then("printf PROMPT; exec sleep 60"));
  // Busy, but for less than the 5 s after which it would lose its place.
  std::this_thread::sleep_for(3s);
  ReadStream stream;
  read_stream(client, stream, prompted, 10s, Clock::now() + 60s);

  EXPECT_TRUE(prompted(stream)) << stream.seqs.size() << " outputs";
  EXPECT_FALSE(stream.exit_code);
  ASSERT_FALSE(stream.seqs.empty());
  EXPECT_EQ(stream.seqs.front(), 0u);
  EXPECT_TRUE(stream.rising());
}

// The child leaves a process behind that holds the terminal and never stops
// writing: a brain that reads, slowly, still gets the session's "exit", and
// nothing after it.
TEST(BusyBrain, GetsExitWhileAProcessLeftBehindKeepsWriting) {
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  TestClient client(served.pipe);
  const ShellChild child(client, "(trap '' HUP; exec tr '\\0' a </dev/zero) & sleep 0.2; exit 0");
  ReadStream stream;
  read_stream(
      client, stream, [](const ReadStream&) { return false; }, 10s, Clock::now() + 60s, 1ms);

  ASSERT_TRUE(stream.exit_code) << stream.seqs.size() << " outputs and no exit";
  EXPECT_EQ(*stream.exit_code, 0);
  EXPECT_TRUE(stream.rising());
  EXPECT_FALSE(client.next_body(1s)) << "a frame after the exit";
}

// A brain that reads next to nothing while its child prints a burst and
// exits, then is busy a little longer than the 5 s after which the end stops
// waiting for it: it still gets what its writer had taken, the last of the
// output after a gap it can see, and "exit" with the child's code.
TEST(BusyBrain, GetsExitAfterBeingBusyLongerThanTheStallLimit) {
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  TestClient client(served.pipe);
  const ShellChild child(client, burst_then("printf DONE; exit 3"));
  // A frame now and then while the burst lasts, however long it takes, so
  // that it keeps its place; then busy until well after its child has gone.
  ReadStream stream;
  read_stream(
      client, stream, [&](const ReadStream&) { return served.broker.session_count() == 0; }, 10s,
      Clock::now() + 120s, 50ms);
  ASSERT_EQ(served.broker.session_count(), 0u);
  std::this_thread::sleep_for(7s);
  read_until_exit(client, stream, 10s);

  ASSERT_TRUE(stream.exit_code) << stream.seqs.size() << " outputs and no exit";
  EXPECT_EQ(*stream.exit_code, 3);
  ASSERT_FALSE(stream.seqs.empty());
  EXPECT_EQ(stream.seqs.front(), 0u);
  EXPECT_TRUE(stream.rising());
  EXPECT_TRUE(stream.tail.ends_with("DONE"));
  // Only the last chunk came after what its writer had taken, however many it skipped.
  EXPECT_EQ(stream.gaps(), std::vector<std::size_t>{stream.seqs.size() - 1});
}

// A brain takes over the session of a busy one that is owed output: it gets
// everything from where the busy one's stream stopped, without a gap, then
// the prompt, and the session's "exit"; the busy one is owed nothing more.
TEST(BusyBrain, ABrainThatTakesOverFromABusyOneGetsTheTailAndTheExit) {
  TempHome home;
  // Room for the whole burst, so that the replay can start where the busy brain stopped.
  ServedBroker served = ServedBroker::start(home, 16384);
  TestClient busy(served.pipe);
  const ShellChild child(busy, burst_then("printf PROMPT; exec sleep 60"));
  std::this_thread::sleep_for(2s);
  const std::uint64_t resume =
      state_of(served.broker).sessions->find(child.session)->session->lock()->resume_watermark();

  TestClient next(served.pipe);
  auto request = wire::client::subscribe_request(child.session, resume, net::AttachIntent::Take);
  request.by = "next";
  next.send_record("subscribe", request);
  ReadStream stream;
  read_stream(next, stream, prompted, 10s, Clock::now() + 60s);
  EXPECT_TRUE(prompted(stream)) << stream.seqs.size() << " outputs";
  ASSERT_FALSE(stream.seqs.empty());
  EXPECT_EQ(stream.seqs.front(), resume);
  EXPECT_TRUE(stream.gaps().empty());

  next.send_record("kill", msg::KillReq{child.session});
  read_until_exit(next, stream, 10s);
  EXPECT_EQ(stream.exit_code, std::optional<std::int64_t>(128 + SIGKILL));
  // The busy brain reads what its queue held when it lost control, and no "exit".
  EXPECT_FALSE(read_until_exit(busy, 2s).exit_code);
}

}  // namespace
}  // namespace mox::broker::testing
