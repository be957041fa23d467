/*
 * Checks the state a host keeps for its subscribers: StreamBacklog and PresenceLog number what
 * they are given, keep the latest entries and replay them to a new subscriber, and Outbox carries
 * the frames to a connection's sink. Delivery is asynchronous, so the tests wait with has() or
 * eventually() before they compare frames.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "mox/testkit/net_host_support.hpp"
#include "outbox.hpp"
#include "presence_log.hpp"
#include "stream_backlog.hpp"

namespace mox::net::nethost {
namespace {

using testing::describe;
using testing::RecordingSink;
using Names = std::vector<std::string>;

// Three bytes of the same value, so a frame's data tells which chunk it was.
std::vector<std::uint8_t> chunk(std::uint8_t n) { return std::vector<std::uint8_t>(3, n); }

// The sink must be declared first, because the outbox's initializer uses it.
struct Subscriber {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  OutboxPtr outbox = std::make_shared<Outbox>(sink);
};

// Ten chunks take seqs 0 to 9 and a backlog of four keeps 6 to 9. Attaching from 0 therefore
// starts at 6, and the end carries seq 10.
TEST(StreamBacklog, ABacklogOfFourAfterTenChunksReplaysTheLastFourThenTheEnd) {
  StreamBacklog state(7, 4);
  for (std::uint8_t n = 0; n < 10; ++n) state.push_chunk(chunk(n));
  ASSERT_EQ(state.backlog().size(), 4u);
  state.finish();
  Subscriber late;
  state.attach(late.outbox, 0);
  ASSERT_TRUE(late.sink->has(5));
  const auto frames = late.sink->frames();
  EXPECT_EQ(describe(frames), (Names{"data 6", "data 7", "data 8", "data 9", "eof 10"}));
  EXPECT_EQ(frames[0].payload["stream_id"], 7);
  EXPECT_EQ(testing::data_of(frames[3]), chunk(9));
}

// Both streams hold seqs 0 and 1, so 5 lies past their end. The finished one sends just its end,
// with seq 2; the open one sends nothing until chunk 2 arrives, which is delivered although 2 is
// below 5.
TEST(StreamBacklog, AttachFromAboveTheEndReplaysOnlyTheEnd) {
  StreamBacklog open(1, 8), finished(2, 8);
  for (auto* state : {&open, &finished}) {
    state->push_chunk(chunk(0));
    state->push_chunk(chunk(1));
  }
  finished.finish();
  Subscriber to_open, to_finished;
  open.attach(to_open.outbox, 5);
  finished.attach(to_finished.outbox, 5);
  ASSERT_TRUE(to_finished.sink->has(1));
  EXPECT_EQ(describe(to_finished.sink->frames()), (Names{"eof 2"}));
  open.push_chunk(chunk(2));
  ASSERT_TRUE(to_open.sink->has(1));
  EXPECT_EQ(describe(to_open.sink->frames()), (Names{"data 2"}));
}

TEST(StreamBacklog, AReplacedSubscriberGetsNothingMoreAndItsDetachLeavesTheNewOne) {
  StreamBacklog state(1, 8);
  Subscriber first, second;
  state.attach(first.outbox, 0);
  state.push_chunk(chunk(0));
  ASSERT_TRUE(first.sink->has(1));
  const auto replaced = state.attach(second.outbox, 1);
  EXPECT_EQ(replaced, first.outbox);
  state.push_chunk(chunk(1));
  // Detach goes by sink: the replaced subscriber no longer matches, so it gets null and the second
  // one stays attached.
  EXPECT_EQ(state.detach(*first.sink), nullptr);
  state.push_chunk(chunk(2));
  state.finish();
  ASSERT_TRUE(second.sink->has(3));
  EXPECT_EQ(describe(second.sink->frames()), (Names{"data 1", "data 2", "eof 3"}));
  EXPECT_EQ(describe(first.sink->frames()), (Names{"data 0"}));
  EXPECT_EQ(state.detach(*second.sink), second.outbox);
  EXPECT_FALSE(state.has_subscriber());
}

// Connections 1 to 5 get seqs 0 to 4, and the described names show the seq: "connected 2" is
// connection 3.
TEST(PresenceLog, ARingOfThreeKeepsTheLastThreeEvents) {
  PresenceLog log(3);
  for (std::uint64_t conn = 1; conn <= 5; ++conn) log.push("connected", conn, "hex");
  ASSERT_EQ(log.ring().size(), 3u);
  Subscriber subscriber;
  log.subscribe(subscriber.outbox, 0);
  ASSERT_TRUE(subscriber.sink->has(3));
  EXPECT_EQ(describe(subscriber.sink->frames()),
            (Names{"connected 2", "connected 3", "connected 4"}));
  log.push("disconnected", 1, "hex");
  ASSERT_TRUE(subscriber.sink->has(4));
  EXPECT_EQ(subscriber.sink->frames().back().payload["conn_id"], 1);

  Subscriber other;
  log.subscribe(other.outbox, 4);
  // The newer subscription has replaced this one, so a late unsubscribe must not remove it.
  EXPECT_EQ(log.unsubscribe(*subscriber.sink), nullptr);
  EXPECT_TRUE(log.has_subscriber());
  ASSERT_TRUE(other.sink->has(2));
  EXPECT_EQ(describe(other.sink->frames()), (Names{"connected 4", "disconnected 5"}));
}

TEST(Outbox, FramesGoOutInOrderAndAConnectionThatFallsBehindGetsNoMore) {
  auto sink = std::make_shared<RecordingSink>();
  Outboxes outboxes(4);
  auto outbox = outboxes.of(sink);
  // One connection keeps one outbox, which is what keeps its frames in order.
  EXPECT_EQ(outboxes.of(sink), outbox);
  for (std::uint64_t seq = 0; seq < 3; ++seq)
    outbox->post(wire::msg::build_net_stream_eof_envelope(1, seq));
  ASSERT_TRUE(sink->has(3));
  EXPECT_EQ(describe(sink->frames()), (Names{"eof 0", "eof 1", "eof 2"}));

  // A reader that stops: posting never waits, and past four queued frames the
  // connection is given up.
  sink->hold(true);
  // Nine posts against a limit of four: even if the writer takes one and four wait, the sixth
  // overflows.
  for (std::uint64_t seq = 3; seq < 12; ++seq)
    outbox->post(wire::msg::build_net_stream_eof_envelope(1, seq));
  EXPECT_TRUE(outbox->overflowed());
  sink->hold(false);
  // An outbox that overflowed is not handed out again; the same sink gets a new one.
  auto fresh = outboxes.of(sink);
  EXPECT_NE(fresh, outbox);
  // The count below allows five: the first three frames, one that the old writer may hold, and
  // this one. The frames still queued at the overflow must not appear.
  fresh->post(wire::msg::build_net_stream_eof_envelope(1, 99));
  // The frame the old writer had taken may land before or after it.
  ASSERT_TRUE(testkit::eventually(
      [&] { return std::ranges::count(describe(sink->frames()), "eof 99") == 1; }));
  // At most the one frame the writer had taken before the reader stopped.
  EXPECT_LE(sink->count(), 5u);
}

}  // namespace
}  // namespace mox::net::nethost
