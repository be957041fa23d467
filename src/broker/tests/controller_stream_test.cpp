#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker_test_support.hpp"
#include "mox/testkit/process_counts.hpp"
#include "mox/testkit/records.hpp"
#include "mox/testkit/session_reader.hpp"
#include "mox/wire/msg.hpp"
#include "stream_test_support.hpp"

// A controller's output as a brain on the broker's pipe gets it, from a real
// child on a real pty that writes records carrying their own offsets: through
// a take-over, a hand-back, a slow reader and the session's end, every byte
// at its place, each seq at most once and in order, gaps only where the
// session no longer held the chunks.
namespace mox::broker::testing {
namespace {

using Clock = std::chrono::steady_clock;
using testkit::ReadPlan;
using testkit::SessionRead;

constexpr std::uint64_t kRecordBurst = 48'000'000;
constexpr double kSteadyRate = 4e6;

// Reads next to nothing, a frame now and then, which keeps a controller's
// place however long it takes, until the session has published a burst of
// `bytes` (in chunks of 8 KiB at most).
void trickle_through_burst(const ServedBroker& served, TestClient& client, SessionRead& read,
                           std::uint64_t bytes) {
  read_session(client, read, {.bytes_per_second = 200e3, .patience = 20s, .enough = [&](auto&) {
                                return chunks_published(served, read.session) >= bytes / 8192;
                              }});
}

// A session whose child writes its burst and waits for a line, then prints
// its last words and exits 4; it echoes nothing typed. "A" took control from
// the spawner, which has gone, and reads next to nothing, which keeps its
// place however long the burst takes; once the burst is out and the backlog
// full, "B" takes over from seq 0.
struct TakeOverFromAStalledController {
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  TestClient spawner{served.pipe};
  ShellChild child{spawner,
                   "stty -echo; " + records_then(kRecordBurst, "read x; printf LIVE; exit 4")};
  TestClient first{served.pipe};
  SessionRead first_read{child.session, kRecordBurst};
  TestClient next{served.pipe};

  TakeOverFromAStalledController() {
    subscribe_as(first, child.session, 0, net::AttachIntent::Control, "A");
    std::this_thread::sleep_for(200ms);
    spawner.close();
    trickle_through_burst(served, first, first_read, kRecordBurst);
    subscribe_as(next, child.session, 0, net::AttachIntent::Take, "B");
  }

  void go() { next.send_record("input", wire::client::input_request(child.session, "go\n")); }
};

// Reading steadily, "B" gets everything the backlog held when it took over,
// through the child's last words, then "exit"; "A" gets the rest of what its
// writer had taken, "displaced", and nothing of the session after it.
TEST(ControllerStream, ATakeOverReadingSteadilyGetsTheWholeTailAndTheExit) {
  TakeOverFromAStalledController take;
  SessionRead read(take.child.session, kRecordBurst);
  read_session(take.next, read,
               {.bytes_per_second = kSteadyRate, .deadline = Clock::now() + 200ms});
  take.go();
  read_session(take.next, read, {.bytes_per_second = kSteadyRate, .after_end = 500ms});

  EXPECT_EQ(read.exit_code, std::optional<std::int64_t>(4)) << read.received.summary();
  EXPECT_TRUE(read.received.faults().empty()) << read.received.summary();
  EXPECT_TRUE(read.received.gaps().empty()) << read.received.summary();
  EXPECT_EQ(read.received.records_end(), kRecordBurst + 4) << read.received.summary();
  EXPECT_EQ(read.received.tail(), "LIVE");
  EXPECT_EQ(read.after_end, 0u);

  SessionRead& displaced = take.first_read;
  read_session(take.first, displaced, {.patience = 2s, .after_end = 500ms});
  EXPECT_TRUE(displaced.displaced) << displaced.received.summary();
  EXPECT_TRUE(displaced.received.faults().empty()) << displaced.received.summary();
  EXPECT_EQ(displaced.after_end, 0u);
}

// Busy past the 5 s after which the end stops waiting for it, "B" still
// gets the child's last words, behind a gap it can see if the end gave up
// on it, then "exit".
TEST(ControllerStream, ATakeOverBusyPastTheEndGetsTheLastWordsAndTheExit) {
  TakeOverFromAStalledController take;
  std::this_thread::sleep_for(200ms);
  take.go();
  std::this_thread::sleep_for(5300ms);
  SessionRead read(take.child.session, kRecordBurst);
  read_session(take.next, read, {.after_end = 500ms});

  EXPECT_EQ(read.exit_code, std::optional<std::int64_t>(4)) << read.received.summary();
  EXPECT_TRUE(read.received.faults().empty()) << read.received.summary();
  EXPECT_TRUE(tail_ends_with(read, "LIVE")) << read.received.summary();
  EXPECT_EQ(read.after_end, 0u);
}

// The spawning brain reads steadily, slower than its child writes: it falls
// thousands of chunks behind, within what the session keeps for it, and gets
// all of it without a gap, then "exit".
TEST(ControllerStream, AReadingControllerGetsTheWholeStreamBeforeTheExit) {
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  TestClient client(served.pipe);
  const ShellChild child(client, records_then(kRecordBurst, "printf DONE; exit 3"));
  SessionRead read(child.session, kRecordBurst);
  read_session(client, read, {.bytes_per_second = kSteadyRate, .after_end = 500ms});

  EXPECT_EQ(read.exit_code, std::optional<std::int64_t>(3)) << read.received.summary();
  EXPECT_TRUE(read.received.faults().empty()) << read.received.summary();
  EXPECT_EQ(read.received.first_seq(), std::optional<std::uint64_t>(0));
  EXPECT_TRUE(read.received.gaps().empty()) << read.received.summary();
  EXPECT_EQ(read.received.record_bytes_received(), kRecordBurst);
  EXPECT_EQ(read.received.tail(), "DONE");
  EXPECT_EQ(read.after_end, 0u);
}

// A controller that reads slowly and steadily, in small pieces, while its
// child streams far faster: it falls behind further than the session keeps
// for it and sees the gaps, but keeps its place however long it reads, and
// gets "exit" after a kill.
class SlowSteadyReader : public ::testing::TestWithParam<double> {};

TEST_P(SlowSteadyReader, KeepsItsPlaceSeesItsGapsAndGetsTheExit) {
  constexpr std::uint64_t kRate = 24'000'000;
  constexpr std::uint64_t kStream = kRate * 60;
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  TestClient spawner(served.pipe);
  const ShellChild child(spawner,
                         fmt::format("exec {} 0 {} {}", records::child_path(), kStream, kRate));
  TestClient slow(served.pipe);
  slow.read_at_most(4096);
  subscribe_as(slow, child.session, 0, net::AttachIntent::Control, "B");
  std::this_thread::sleep_for(200ms);
  spawner.close();

  SessionRead read(child.session, kStream);
  std::atomic<bool> read_long_enough = false;
  std::thread reading([&] {
    const ReadPlan plan{.bytes_per_second = GetParam(), .deadline = Clock::now() + 12s};
    read_session(slow, read, plan);
    // However slowly the machine streams, far enough behind for a gap.
    read_session(slow, read, {.bytes_per_second = GetParam(), .enough = [&](auto& got) {
                                return chunks_published(served, child.session) >=
                                       got.received.last_seq().value_or(0) + 200 +
                                           kBacklogCapacity + kControllerKeptBehind;
                              }});
    read_long_enough = true;
  });
  TestClient observer(served.pipe);
  std::vector<std::string> holders;
  while (!read_long_enough) {
    holders.push_back(controller_of(observer, child.session));
    std::this_thread::sleep_for(500ms);
  }
  reading.join();
  observer.send_record("kill", msg::KillReq{child.session});
  read_session(slow, read, {.patience = 20s, .after_end = 500ms});

  EXPECT_EQ(holders, std::vector<std::string>(holders.size(), "B"));
  EXPECT_EQ(read.exit_code, std::optional<std::int64_t>(128 + SIGKILL)) << read.received.summary();
  EXPECT_TRUE(read.received.faults().empty()) << read.received.summary();
  EXPECT_FALSE(read.received.gaps().empty()) << read.received.summary();
  EXPECT_EQ(read.after_end, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rates, SlowSteadyReader, ::testing::Values(50e3, 100e3));

// A brain that reads next to nothing through a burst larger than the
// session keeps: it sees the gap, and once it has read everything,
// "sessions" reports as its resume point the seq after the last it got, so a
// successor from there gets nothing it already had, and then the output that
// follows.
TEST(ControllerStream, TheResumePointFollowsWhatWasSentPastAGap) {
  constexpr std::uint64_t kLarge = 96'000'000;
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  TestClient client(served.pipe);
  const ShellChild child(client, records_then(kLarge, "printf PROMPT; exec sleep 300"));
  SessionRead read(child.session, kLarge);
  trickle_through_burst(served, client, read, kLarge);
  const auto until_text = [](std::string text) {
    return [text](const SessionRead& got) { return tail_ends_with(got, text); };
  };
  read_session(client, read, {.patience = 20s, .enough = until_text("PROMPT")});
  ASSERT_TRUE(tail_ends_with(read, "PROMPT")) << read.received.summary();
  EXPECT_FALSE(read.received.gaps().empty()) << read.received.summary();
  client.send_record("input", wire::client::input_request(child.session, "e\n"));
  read_session(client, read, {.enough = until_text("PROMPTe\r\n")});
  ASSERT_TRUE(tail_ends_with(read, "e\r\n")) << read.received.summary();
  EXPECT_TRUE(read.received.faults().empty()) << read.received.summary();

  TestClient observer(served.pipe);
  const auto info = session_info(observer, child.session);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->resume_seq, *read.received.last_seq() + 1);

  TestClient successor(served.pipe);
  subscribe_as(successor, child.session, info->resume_seq, net::AttachIntent::Take, "next");
  SessionRead after(child.session, 0);
  read_session(successor, after, {.patience = 1s});
  EXPECT_EQ(after.received.outputs(), 0u)
      << "the successor was sent what the first brain had: " << after.received.summary();
  successor.send_record("input", wire::client::input_request(child.session, "f\n"));
  read_session(successor, after, {.enough = until_text("f\r\n")});
  EXPECT_EQ(after.received.first_seq(), std::optional<std::uint64_t>(info->resume_seq));
  // Not compared by EXPECT_EQ: all it was sent before would be printed.
  EXPECT_TRUE(after.received.tail() == "f\r\n") << after.received.summary();
}

// Two brains of the same name: the second takes control and goes at once,
// while the first is busy and its writer still has frames to write. Control
// comes back to the first, which goes on from where it had got to: each seq
// at most once, in order, every byte at its place.
TEST(ControllerStream, ControlHandedBackGoesOnFromWhereTheConnectionHadGotTo) {
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  TestClient spawner(served.pipe);
  const ShellChild child(spawner, records_then(kRecordBurst, "printf PROMPT; exec sleep 300"));
  TestClient first(served.pipe);
  subscribe_as(first, child.session, 0, net::AttachIntent::Control, "same");
  std::this_thread::sleep_for(100ms);
  spawner.close();
  {
    TestClient second(served.pipe);
    subscribe_as(second, child.session, 0, net::AttachIntent::Control, "same");
    ASSERT_TRUE(second.next_of("subscribed", 5s));
  }
  std::this_thread::sleep_for(1s);
  SessionRead read(child.session, kRecordBurst);
  read_session(first, read, {.patience = 5s, .enough = [](const SessionRead& got) {
                               return tail_ends_with(got, "PROMPT");
                             }});

  EXPECT_TRUE(read.received.faults().empty()) << read.received.summary();
  EXPECT_TRUE(tail_ends_with(read, "PROMPT")) << read.received.summary();
}

// An idle session keeps its four threads (input writer, output reader, exit
// watcher and its controller's writer), also after a take-over: a writer
// that serves no more ends.
TEST(ControllerStream, AnIdleSessionKeepsFourThreads) {
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  TestClient spawner(served.pipe);
  TestClient next(served.pipe);
  // Both connections' threads run once they have answered.
  for (TestClient* client : {&spawner, &next}) {
    client->send("sessions");
    ASSERT_TRUE(client->next_of("sessions-reply", 5s));
  }
  const std::size_t before = testkit::busy_threads();
  const ShellChild child(spawner, "echo hi; exec sleep 60");
  subscribe_as(next, child.session, 0, net::AttachIntent::Take, "next");
  ASSERT_TRUE(next.next_of("subscribed", 5s));
  const auto session_threads = [&] { return testkit::busy_threads() - before; };
  EXPECT_TRUE(testkit::eventually([&] { return session_threads() <= 4; }, 5s))
      << session_threads() << " threads";
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(session_threads(), 4u);
}

}  // namespace
}  // namespace mox::broker::testing
