#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "broker_test_support.hpp"
#include "mox/testkit/records.hpp"
#include "mox/testkit/session_reader.hpp"
#include "stream_test_support.hpp"

// A brain that reads keeps its sessions, however slowly it reads and however
// many sessions share its connection: it stays the controller of each, each
// gets its turn on the connection, and a session that ends gives it all it
// held. Real children on real ptys, a brain on the broker's pipe that reads
// its socket steadily in small pieces, every byte checked at its offset.
namespace mox::broker::testing {
namespace {

using Clock = std::chrono::steady_clock;
using testkit::SessionRead;

// Bytes the brain takes off its socket at a time: small, so that it reads
// steadily rather than in bursts.
constexpr std::size_t kSteadyPiece = 4096;
// Far more than the brain reads.
constexpr double kChildRate = 1e6;
constexpr auto kStreamingFor = 15s;
// The longest a session with output may wait between its frames.
constexpr auto kLongestTurn = 2500ms;

struct ReadingBrainCase {
  std::string name;
  // Sessions whose child streams throughout.
  std::size_t streaming = 0;
  // One more session whose child prints this many bytes, then DONE, and
  // exits 7; 0: none.
  std::uint64_t ending_bytes = 0;
  // Bytes a second the brain reads, of all its sessions together.
  double rate = 0;

  friend void PrintTo(const ReadingBrainCase& row, std::ostream* out) { *out << row.name; }
};

constexpr auto kStreamBytes = static_cast<std::uint64_t>(kChildRate * 120);

std::string streaming_child() {
  return fmt::format("exec {} 0 {} {}", records::child_path(), kStreamBytes, kChildRate);
}

// Waits for a line first, so that it ends only once the brain controls it.
std::string ending_child(std::uint64_t bytes) {
  return "stty -echo; read x; " + records_then(bytes, "printf DONE; exit 7");
}

class ReadingBrain : public ::testing::TestWithParam<ReadingBrainCase> {};

TEST_P(ReadingBrain, KeepsItsSessionsAndGetsEachTurnAndEachEndWhole) {
  const ReadingBrainCase& row = GetParam();
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  TestClient spawner(served.pipe);
  std::vector<std::unique_ptr<ShellChild>> children;
  for (std::size_t i = 0; i < row.streaming; ++i)
    children.push_back(std::make_unique<ShellChild>(spawner, streaming_child()));
  if (row.ending_bytes > 0)
    children.push_back(std::make_unique<ShellChild>(spawner, ending_child(row.ending_bytes)));

  // "B" takes every session from the spawner, which goes.
  TestClient brain(served.pipe);
  brain.read_at_most(kSteadyPiece);
  // The session that ends comes last, and is taken first: its reply goes out
  // before the streams fill B's socket, so B controls it from the start.
  for (auto child = children.rbegin(); child != children.rend(); ++child)
    subscribe_as(brain, (*child)->session, 0, net::AttachIntent::Control, "B");
  std::this_thread::sleep_for(200ms);
  spawner.close();
  std::vector<SessionRead> reads;
  for (std::size_t i = 0; i < children.size(); ++i)
    reads.emplace_back(children[i]->session, i < row.streaming ? kStreamBytes : row.ending_bytes);
  SessionRead* const ending = row.ending_bytes > 0 ? &reads.back() : nullptr;
  if (ending) brain.send_record("input", wire::client::input_request(ending->session, "go\n"));

  std::atomic<bool> reading_done = false;
  std::thread reading([&] {
    std::vector<SessionRead*> all;
    for (auto& read : reads) all.push_back(&read);
    const auto streaming_until = Clock::now() + (row.streaming > 0 ? kStreamingFor : 0s);
    read_sessions(brain, all,
                  {.bytes_per_second = row.rate,
                   .deadline = Clock::now() + 60s,
                   .enough =
                       [&](const SessionRead&) {
                         return row.streaming > 0 && Clock::now() >= streaming_until &&
                                (!ending || ending->ended());
                       },
                   .after_end = 500ms});
    reading_done = true;
  });
  TestClient observer(served.pipe);
  std::map<std::uint64_t, std::vector<std::string>> holders;
  while (!reading_done) {
    for (const auto& child : children)
      holders[child->session].push_back(controller_of(observer, child->session));
    std::this_thread::sleep_for(500ms);
  }
  reading.join();
  // B's subscribes take effect as its connection takes their replies, and it
  // starts reading only once all are sent: until then a stream the spawner
  // left may have no controller.
  const auto held_from_b = [&](std::uint64_t session) {
    const auto& held = holders[session];
    return std::vector<std::string>(std::ranges::find(held, "B"), held.end());
  };

  for (std::size_t i = 0; i < row.streaming; ++i) {
    const SessionRead& read = reads[i];
    const auto held = held_from_b(read.session);
    EXPECT_FALSE(held.empty()) << "B never controlled session " << read.session;
    EXPECT_EQ(held, std::vector<std::string>(held.size(), "B")) << "session " << read.session;
    EXPECT_TRUE(read.received.faults().empty()) << read.received.summary();
    EXPECT_LE(read.longest_between_outputs, kLongestTurn)
        << "session " << read.session << " waited "
        << std::chrono::duration_cast<std::chrono::milliseconds>(read.longest_between_outputs)
               .count()
        << " ms between outputs";
  }
  if (ending) {
    const auto& held = holders[ending->session];
    const auto gone = std::ranges::find(held, "no session");
    EXPECT_NE(held.begin(), gone) << "the session had gone when first asked";
    EXPECT_EQ(std::vector<std::string>(held.begin(), gone),
              std::vector<std::string>(gone - held.begin(), "B"));
    EXPECT_EQ(ending->exit_code, std::optional<std::int64_t>(7)) << ending->received.summary();
    EXPECT_TRUE(ending->received.faults().empty()) << ending->received.summary();
    EXPECT_EQ(ending->received.first_seq(), std::optional<std::uint64_t>(0));
    EXPECT_TRUE(ending->received.gaps().empty()) << ending->received.summary();
    EXPECT_EQ(ending->received.record_bytes_received(), row.ending_bytes);
    EXPECT_EQ(ending->received.tail(), "DONE");
    EXPECT_EQ(ending->after_end, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(SessionsAndRates, ReadingBrain,
                         ::testing::Values(ReadingBrainCase{"OneStreamingAt20KBps", 1, 0, 20e3},
                                           ReadingBrainCase{"OneEndingAt20KBps", 0, 300'000, 20e3},
                                           ReadingBrainCase{"ThreeStreamingAt300KBps", 3, 0, 300e3},
                                           ReadingBrainCase{"ThreeStreamingAndOneEndingAt300KBps",
                                                            3, 600'000, 300e3}),
                         [](const auto& info) { return info.param.name; });

// "A" reads a trickle through a burst and falls thousands of chunks behind,
// which the session keeps for it. "B" takes over from the resume point that
// "sessions" gives and gets everything from exactly there; "A" gets at most
// the frame that was on its way, then "displaced".
TEST(ReadingBrain, ATakeOverFromTheResumePointStartsThereAndTheOldWriterStopsAtOnce) {
  constexpr std::uint64_t kBurst = 60'000'000;
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  TestClient spawner(served.pipe);
  const ShellChild child(spawner,
                         "stty -echo; " + records_then(kBurst, "printf PROMPT; exec sleep 300"));
  TestClient first(served.pipe);
  first.read_at_most(kSteadyPiece);
  subscribe_as(first, child.session, 0, net::AttachIntent::Control, "A");
  std::this_thread::sleep_for(200ms);
  spawner.close();
  SessionRead first_read(child.session, kBurst);
  read_session(first, first_read,
               {.bytes_per_second = 50e3, .patience = 20s, .enough = [&](const SessionRead&) {
                  return chunks_published(served, child.session) >= kBurst / 8192;
                }});

  // A reads no more now, but the broker may still be filling the room its last
  // reads made: the resume point is taken once it has held for a while.
  TestClient observer(served.pipe);
  auto info = session_info(observer, child.session);
  ASSERT_TRUE(info);
  for (;;) {
    std::this_thread::sleep_for(1s);
    auto again = session_info(observer, child.session);
    ASSERT_TRUE(again);
    if (again->resume_seq == info->resume_seq) break;
    info = std::move(again);
  }
  ASSERT_EQ(info->controller_by, std::optional<std::string>("A"));
  TestClient next(served.pipe);
  subscribe_as(next, child.session, info->resume_seq, net::AttachIntent::Take, "B");
  SessionRead next_read(child.session, kBurst);
  read_session(next, next_read, {.patience = 20s, .enough = [](const SessionRead& got) {
                                   return tail_ends_with(got, "PROMPT");
                                 }});
  EXPECT_EQ(next_read.received.first_seq(), std::optional<std::uint64_t>(info->resume_seq))
      << next_read.received.summary();
  EXPECT_TRUE(next_read.received.gaps().empty()) << next_read.received.summary();
  EXPECT_TRUE(next_read.received.faults().empty()) << next_read.received.summary();
  EXPECT_EQ(next_read.received.records_end(), kBurst + 6);
  EXPECT_EQ(next_read.received.tail(), "PROMPT");

  read_session(first, first_read,
               {.bytes_per_second = 50e3, .deadline = Clock::now() + 30s, .after_end = 500ms});
  EXPECT_TRUE(first_read.displaced) << first_read.received.summary();
  EXPECT_LE(first_read.received.last_seq().value_or(0), info->resume_seq)
      << "the replaced controller went on past its successor's start";
  EXPECT_TRUE(first_read.received.faults().empty()) << first_read.received.summary();
  EXPECT_EQ(first_read.after_end, 0u);
}

}  // namespace
}  // namespace mox::broker::testing
