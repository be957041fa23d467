/*
 * Checks a NetHost against peers on a test network and against its own loopback connection. The
 * fixture makes the network and gives the host endpoint 1; a test calls host() to build the host
 * before it uses stream_is. Dials yield connection ids and presence events, streams opened on
 * those ids deliver numbered frames to RecordingSinks, and the tests compare the frames with short
 * descriptions such as "connected 0". The peer's side runs as coroutines on the peer's own
 * runtime, while the host is called directly from the test's threads. Two plain tests cover the
 * free functions for the bound's text and the first id.
 */
#include "mox/net/net_host.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mox/testkit/net_host_peer.hpp"
#include "mox/testkit/net_host_support.hpp"
#include "mox/testkit/net_test_support.hpp"
#include "mox/testkit/test_transports.hpp"
#include "net_host_runs.hpp"

namespace mox::net::nethost {
namespace json = record::json;
using wire::net::PairError;
namespace {

using namespace std::chrono_literals;
using async::Task;
using endpoint::Bytes;
using testing::describe;
using testing::MeshPeer;
using testing::RecordingSink;
using Names = std::vector<std::string>;

// The name is taken by value because the coroutine may run after the lambda that called it has
// returned; a reference to the lambda's parameter would dangle.
[[nodiscard]] Task<std::expected<std::string, PairError>> joins_at_once(std::string subnet) {
  co_return fmt::format("joined subnet '{}'", subnet);
}

// Ignores the endpoint, the code and the address, so a test that is not about pairing gets a host
// without having to run a ceremony.
pairhost::PairJoinRun instant_join() {
  return [](endpoint::EndpointPtr, std::string subnet, std::string,
            std::optional<endpoint::PeerAddr>) { return joins_at_once(std::move(subnet)); };
}

// The seed is 20 bytes of the same value, so two calls with the same name and number describe the
// same subnet, as "home" with 5 does on both sides of the seed proof test.
seedproofx::LocalSubnet subnet(std::string name, std::uint8_t seed) {
  return {std::move(name), Bytes(20, seed), 1, std::nullopt};
}

wire::net::PeerAddr wire_addr(const endpoint::PeerAddr& addr) { return {endpoint::to_json(addr)}; }

class NetHostTest : public ::testing::TestWithParam<testing::Transport> {
 protected:
  // The endpoint is overwritten whatever the caller set, while the join and the first presence
  // number are filled in only when left out. Call it before stream_is, which dereferences host_.
  NetHost& host(Options options = {}) {
    options.endpoint = own;
    if (!options.pair_join) options.pair_join = instant_join();
    // Counted from 0 here, so that the expectations can name them; the kill
    // tests resume across lives that start them from the clock.
    if (!options.limits.first_presence_seq) options.limits.first_presence_seq = 0;
    // The new host is constructed before an earlier one is destroyed, and a reference from an
    // earlier call dangles afterwards.
    host_ = std::make_unique<NetHost>(std::move(options));
    return *host_;
  }
  // Waits for the stream's list entry to satisfy `ok`.
  bool stream_is(std::uint64_t stream_id, auto ok) {
    return testkit::eventually([&] {
      for (const auto& info : host_->list_streams())
        if (info.stream_id == stream_id) return ok(info);
      // A stream that is not listed yet counts as not satisfied, so the polling goes on instead of
      // failing at once.
      return false;
    });
  }

  // The order of these three matters: the endpoint is made from the network, and destruction runs
  // backwards, so the host goes first while its endpoint and network still exist.
  std::unique_ptr<testing::TestNet> network = testing::TestNet::make(GetParam());
  testing::TestEndpointPtr own = network->endpoint(1);
  std::unique_ptr<NetHost> host_;
};

TEST_P(NetHostTest, ThePeersTwoHundredThousandBytesArriveAsGaplessChunksThenOneEnd) {
  MeshPeer peer(*network, 2);
  auto& net = host();
  auto sink = std::make_shared<RecordingSink>();
  // Subscribed before the dial, from number 0, so the connected event cannot be missed.
  net.subscribe_presence(sink, 0);
  auto dialed = net.dial(wire_addr(peer.addr()));
  ASSERT_TRUE(dialed) << dialed.error().message;
  EXPECT_EQ(dialed->remote_id_hex, peer.hex());
  ASSERT_TRUE(sink->has(1));
  EXPECT_EQ(describe(sink->frames()), (Names{"connected 0"}));

  // The values repeat every 256 bytes, so content alone would not show two swapped chunks of a
  // multiple of that length; the check of seq below covers the order.
  Bytes sent(200000);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
  auto link = peer.link();
  // The closure is a temporary that lives until run returns. The coroutine reaches its captures
  // through that closure, so this form suits a run that waits for the result, not a task left
  // running.
  testing::run(peer.runtime(), [&]() -> Task<bool> {
    auto opened = co_await link->open_bi();
    auto written = co_await opened->send->write_all(sent);
    auto finished = co_await opened->send->finish();
    co_return written&& finished;
  }());
  ASSERT_TRUE(testkit::eventually([&] { return net.list_streams().size() == 1; }));
  // A copy taken while bytes may still be arriving. It serves for the id, the initiator and the
  // connection, which stay the same; the chunk count is read again after the stream has finished.
  const auto streams = net.list_streams();
  const std::uint64_t stream_id = streams[0].stream_id;
  ASSERT_TRUE(stream_is(stream_id, [](const auto& info) { return info.finished; }));
  // The reader joins after the stream has ended, so the frames it gets from 0 on are replayed from
  // what the host kept.
  auto reader = std::make_shared<RecordingSink>();
  ASSERT_TRUE(net.subscribe_stream(stream_id, reader, 0));
  // next_seq counts the data frames, and the eof frame carries that same number without advancing
  // it. With 4 chunks, the data is 0 to 3, the eof is 4, and 5 frames arrive.
  const std::uint64_t chunks = net.list_streams()[0].next_seq;
  ASSERT_TRUE(reader->has(chunks + 1));
  const auto frames = reader->frames();
  Bytes joined;
  for (std::uint64_t seq = 0; seq < chunks; ++seq) {
    ASSERT_EQ(frames[seq].kind, "net-stream-data");
    EXPECT_EQ(frames[seq].payload["seq"], seq);
    const auto data = testing::data_of(frames[seq]);
    // With at most 65536 bytes a chunk, 200000 bytes need at least 4 chunks, since three hold
    // 196608.
    EXPECT_LE(data.size(), 65536u);
    joined.insert(joined.end(), data.begin(), data.end());
  }
  EXPECT_EQ(joined, sent);
  EXPECT_EQ(describe(frames.back()), "eof " + std::to_string(chunks));
  EXPECT_EQ(frames.size(), chunks + 1);
  EXPECT_FALSE(streams[0].initiated_locally);
  EXPECT_EQ(streams[0].conn_id, dialed->conn_id);
}

// A loopback stream is two list entries with neighbouring ids: open_stream returns the higher one,
// m, and m - 1 is the accepting end. What is sent on one arrives at the subscribers of the other.
TEST_P(NetHostTest, TheLoopbackConnectionIsOneAndItsStreamsArePartners) {
  auto& net = host();
  const auto first = net.dial_loopback();
  const auto second = net.dial_loopback();
  EXPECT_EQ(first.conn_id, second.conn_id);
  EXPECT_EQ(first.remote_id_hex, net.node_id_hex());
  EXPECT_EQ(net.conn_count(), 1u);
  EXPECT_TRUE(net.conn_remote_addr(first.conn_id).is_null());
  // An unknown id gives the same null as the loopback connection, so a null address does not tell
  // the two apart.
  EXPECT_TRUE(net.conn_remote_addr(99).is_null());

  const auto opened = net.open_stream(first.conn_id);
  ASSERT_TRUE(opened);
  const std::uint64_t m = *opened;
  auto streams = net.list_streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].stream_id, m - 1);
  EXPECT_FALSE(streams[0].initiated_locally);
  EXPECT_EQ(streams[1].stream_id, m);
  EXPECT_TRUE(streams[1].initiated_locally);
  EXPECT_EQ(streams[0].conn_id, first.conn_id);

  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(net.subscribe_stream(m - 1, sink, 0));
  // Empty bytes without finish publish nothing: the frame numbered 0 below holds "hi", not an
  // empty chunk.
  ASSERT_TRUE(net.send(m, Bytes{}, false));
  const Bytes two{'h', 'i'};
  ASSERT_TRUE(net.send(m, two, true));
  ASSERT_TRUE(sink->has(2));
  const auto frames = sink->frames();
  EXPECT_EQ(describe(frames), (Names{"data 0", "eof 1"}));
  EXPECT_EQ(testing::data_of(frames[0]), two);
  // The send above finished this direction, so more bytes are refused.
  EXPECT_FALSE(net.send(m, two, false));

  // Empty bytes with finish only finish.
  auto back = std::make_shared<RecordingSink>();
  // The two directions end separately: m can no longer send, yet it still receives the end of m -
  // 1.
  ASSERT_TRUE(net.subscribe_stream(m, back, 0));
  ASSERT_TRUE(net.send(m - 1, Bytes{}, true));
  ASSERT_TRUE(back->has(1));
  EXPECT_EQ(describe(back->frames()), (Names{"eof 0"}));
}

TEST_P(NetHostTest, UnknownIdsAndOpIds) {
  auto& net = host();
  const auto no_conn = net.open_stream(5);
  ASSERT_FALSE(no_conn);
  EXPECT_EQ(no_conn.error().message, "no such conn 5");
  EXPECT_EQ(net.send(6, Bytes{1}, false).error().message, "no such stream 6");
  EXPECT_EQ(net.subscribe_stream(7, std::make_shared<RecordingSink>(), 0).error().message,
            "no such stream 7");
  // Unsubscribing from an unknown stream, with a sink that was never subscribed, has to pass
  // quietly.
  net.unsubscribe_stream(7, RecordingSink());
  EXPECT_FALSE(net.conn_remote_id(5));
  EXPECT_FALSE(net.conn_for_dial_op(1));
  net.record_dial_op(1, 10);
  // The later record wins: operation 1 pointed to connection 10 and now points to 11.
  net.record_dial_op(1, 11);
  EXPECT_EQ(net.conn_for_dial_op(1), 11u);
  // Dial and open operations are kept apart, so number 1, already used for a dial, is still free
  // here.
  EXPECT_FALSE(net.stream_for_open_op(1));
  net.record_open_op(1, 4);
  EXPECT_EQ(net.stream_for_open_op(1), 4u);
  EXPECT_FALSE(net.parse_addr(json::Value{{"id", "zz"}}));
}

// From one second up the bound is written in seconds without trailing zeros, so 1500ms gives
// "1.5s" and 1001ms gives "1.001s". Below that it stays in milliseconds, except zero, which is
// written in nanoseconds.
TEST(NetHostBound, TheBoundIsWrittenInItsNaturalUnit) {
  const std::pair<std::chrono::milliseconds, const char*> rows[] = {
      {5000ms, "5s"}, {1500ms, "1.5s"}, {1001ms, "1.001s"}, {250ms, "250ms"}, {0ms, "0ns"}};
  for (const auto& [bound, text] : rows)
    EXPECT_EQ(bound_exceeded_text(bound),
              fmt::format("broker QUIC op exceeded the {} bound (peer unresponsive) — failing as "
                          "an ordinary per-peer error",
                          text));
}

// The first id is the milliseconds since the epoch times 1024, and at least 1: one millisecond
// gives 1024, while the epoch itself and times before it give 1.
TEST(NetHostIds, EachLifeStartsItsIdsFromTheClockAboveTheEarlierOnes) {
  using Clock = std::chrono::system_clock;
  const Clock::time_point epoch{};
  EXPECT_EQ(first_id_of_life(epoch - 1s), 1u);
  EXPECT_EQ(first_id_of_life(epoch), 1u);
  EXPECT_EQ(first_id_of_life(epoch + 1ms), 1024u);
  const auto now = Clock::now();
  // Adding exactly one millisecond raises the rounded-down count by one wherever now falls within
  // its millisecond, so the difference does not depend on the moment of the run.
  EXPECT_EQ(first_id_of_life(now + 1ms) - first_id_of_life(now), 1024u);
  // 2248-01-01, still an integer that a JSON reader keeps exact.
  EXPECT_LT(first_id_of_life(epoch + std::chrono::seconds(8772796800)), 1ull << 53);
}

// The bound set later replaces the one from the options: the dial must end before 3000ms, which it
// could not do under the original 5000ms.
TEST_P(NetHostTest, ADialToASilentPeerFailsAtTheBoundAndPublishesNothing) {
  const auto silent = network->silent(3);
  auto& net = host({.op_bound = 5000ms});
  net.set_op_bound(1500ms);
  const auto start = std::chrono::steady_clock::now();
  const auto dialed = net.dial(wire_addr(silent));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message, bound_exceeded_text(1500ms));
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 3000ms);
  EXPECT_EQ(net.conn_count(), 0u);

  // The next event is the first there is.
  MeshPeer peer(*network, 2);
  ASSERT_TRUE(net.dial(wire_addr(peer.addr())));
  auto sink = std::make_shared<RecordingSink>();
  net.subscribe_presence(sink, 0);
  ASSERT_TRUE(sink->has(1));
  EXPECT_EQ(describe(sink->frames()), (Names{"connected 0"}));
}

// A dial succeeds only with the peer that holds the host's "home" subnet with the same seed. The
// refused dial leaves no connection and uses no presence number, so the member's event is still 0.
TEST_P(NetHostTest, TheSeedProofDecidesTheDial) {
  MeshPeer stranger(*network, 2, std::vector{subnet("work", 9)});
  MeshPeer member(*network, 3, std::vector{subnet("home", 5)});
  std::atomic<int> hook_calls = 0;
  auto& net = host({.local_subnets = [&] {
    ++hook_calls;
    return std::vector{subnet("home", 5)};
  }});
  const auto refused = net.dial(wire_addr(stranger.addr()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "seed-proof failed: peer is not a subnet member");
  EXPECT_EQ(net.conn_count(), 0u);

  const auto admitted = net.dial(wire_addr(member.addr()));
  ASSERT_TRUE(admitted) << admitted.error().message;
  // The hook is asked afresh for each dial, the refused one included, so subnets added later count
  // from the next dial on.
  EXPECT_EQ(hook_calls, 2);
  auto sink = std::make_shared<RecordingSink>();
  net.subscribe_presence(sink, 0);
  ASSERT_TRUE(sink->has(1));
  EXPECT_EQ(describe(sink->frames()), (Names{"connected 0"}));
  EXPECT_EQ(sink->frames()[0].payload["remote_id_hex"], member.hex());
  EXPECT_EQ(net.conn_remote_addr(admitted->conn_id), endpoint::to_json(member.addr()));
}

// Losing the link removes the connection id but not the stream, which stays listed as finished
// with its frame count unchanged and refuses further sends.
TEST_P(NetHostTest, AClosedLinkLeavesWithItsIdsAndKeepsItsStreams) {
  MeshPeer peer(*network, 2);
  auto& net = host();
  auto presence = std::make_shared<RecordingSink>();
  net.subscribe_presence(presence, 0);
  const auto dialed = net.dial(wire_addr(peer.addr()));
  ASSERT_TRUE(dialed);
  const auto stream_id = net.open_stream(dialed->conn_id);
  ASSERT_TRUE(stream_id);
  // A subscriber whose pipe is broken does not stop the reader.
  ASSERT_TRUE(net.subscribe_stream(*stream_id, std::make_shared<RecordingSink>(true), 0));
  // Sent before the peer accepts, because over QUIC a peer learns of a new stream only once
  // something is sent on it.
  ASSERT_TRUE(net.send(*stream_id, Bytes{1, 2, 3}, false));
  auto link = peer.link();
  endpoint::BiStream far;  // kept open: a dropped half would reset the stream
  const bool answered = testing::run(peer.runtime(), [&]() -> Task<bool> {
    auto accepted = co_await link->accept_bi();
    if (!accepted) co_return false;
    far = std::move(*accepted);
    auto got = co_await far.recv->read_exact(3);
    const Bytes answer{4, 5};
    auto reply = co_await far.send->write_all(answer);
    co_return got&& reply;
  }());
  ASSERT_TRUE(answered);
  // Waits until the answer has been counted before cutting the link; otherwise it could be lost
  // with the link and the later check for 1 would fail.
  ASSERT_TRUE(stream_is(*stream_id, [](const auto& info) { return info.next_seq == 1; }));

  network->sever(*link);
  ASSERT_TRUE(presence->has(2));
  const auto frames = presence->frames();
  EXPECT_EQ(describe(frames), (Names{"connected 0", "disconnected 1"}));
  EXPECT_EQ(frames[1].payload["conn_id"], dialed->conn_id);
  EXPECT_EQ(frames[1].payload["remote_id_hex"], dialed->remote_id_hex);
  EXPECT_FALSE(net.conn_remote_id(dialed->conn_id));
  EXPECT_EQ(net.open_stream(dialed->conn_id).error().message,
            fmt::format("no such conn {}", dialed->conn_id));
  ASSERT_TRUE(stream_is(*stream_id, [](const auto& info) { return info.finished; }));
  EXPECT_EQ(net.list_streams()[0].next_seq, 1u);
  EXPECT_FALSE(net.send(*stream_id, Bytes{1}, false));
}

// The limit counts the peer's unfinished streams. With a limit of 2, the third is refused, and a
// stream that has finished frees its place although it stays in the list.
TEST_P(NetHostTest, APeerMayHoldOnlySoManyStreamsOpen) {
  MeshPeer peer(*network, 2);
  auto& net = host({.limits = {.peer_streams = 2}});
  ASSERT_TRUE(net.dial(wire_addr(peer.addr())));
  auto link = peer.link();
  // Holding the streams here keeps them open; one that was dropped would be reset and free a place
  // too early.
  std::vector<endpoint::BiStream> held;
  auto open_one = [&]() -> Task<bool> {
    auto opened = co_await link->open_bi();
    if (!opened) co_return false;
    const Bytes one{1};
    // One byte makes the new stream visible to the host.
    auto written = co_await opened->send->write_all(one);
    held.push_back(std::move(*opened));
    co_return written.has_value();
  };
  // Opening and writing succeed for the third stream too: the peer learns of the refusal only from
  // its next read.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::run(peer.runtime(), open_one()));
  // The third was refused: the peer's reads on it fail.
  const auto third = testing::run(peer.runtime(), [&]() -> Task<bool> {
    auto read = co_await held[2].recv->read_chunk(8);
    co_return read.has_value();
  }());
  EXPECT_FALSE(third);
  EXPECT_EQ(net.list_streams().size(), 2u);

  // Once one of them ends, the peer may open another.
  ASSERT_TRUE(testing::run(peer.runtime(), [&]() -> Task<bool> {
    auto finished = co_await held[0].send->finish();
    co_return finished.has_value();
  }()));
  const std::uint64_t first = net.list_streams()[0].stream_id;
  ASSERT_TRUE(stream_is(first, [](const auto& info) { return info.finished; }));
  ASSERT_TRUE(testing::run(peer.runtime(), open_one()));
  ASSERT_TRUE(testkit::eventually([&] { return net.list_streams().size() == 3; }));
}

// With a retention of 1, the unfollowed finished streams m, m + 1 and m + 2 shrink to the newest,
// m + 2. The followed m - 1 is kept besides, although it is the oldest.
TEST_P(NetHostTest, FinishedStreamsNobodyFollowsAreKeptOnlyUpToTheRetention) {
  auto& net = host({.limits = {.finished_streams_kept = 1}});
  const auto loopback = net.dial_loopback();
  // Opens a loopback pair and ends both ways: two finished streams.
  auto finished_pair = [&] {
    const auto opened = net.open_stream(loopback.conn_id);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(net.send(*opened, Bytes{}, true));
    // Both ends have to finish, since a stream counts as finished once its partner's bytes have
    // ended.
    EXPECT_TRUE(net.send(*opened - 1, Bytes{}, true));
    EXPECT_TRUE(stream_is(*opened, [](const auto& info) { return info.finished; }));
    EXPECT_TRUE(stream_is(*opened - 1, [](const auto& info) { return info.finished; }));
    return *opened;
  };
  const std::uint64_t m = finished_pair();  // streams m - 1 and m
  auto follower = std::make_shared<RecordingSink>();
  // The subscription comes before further streams open, so that m - 1 already has a follower when
  // older streams are dropped.
  ASSERT_TRUE(net.subscribe_stream(m - 1, follower, 0));
  finished_pair();                                 // m + 1 and m + 2
  ASSERT_TRUE(net.open_stream(loopback.conn_id));  // m + 3 and m + 4: m and m + 1 go, m + 2 stays
  std::vector<std::uint64_t> ids;
  for (const auto& info : net.list_streams()) ids.push_back(info.stream_id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{m - 1, m + 2, m + 3, m + 4}));
  // A dropped stream gives the same error as an id that never existed.
  EXPECT_EQ(net.send(m, Bytes{1}, false).error().message, fmt::format("no such stream {}", m));
}

// Records how many joins overlap. The sleep holds a join open for 300ms, long enough for a second
// one to show up in the count if the host let both run. The counters are held by reference and
// must outlive the coroutine.
[[nodiscard]] Task<std::expected<std::string, PairError>> slow_join(std::atomic<int>& running,
                                                                    std::atomic<int>& most,
                                                                    std::string subnet) {
  const int now = ++running;
  most = std::max(most.load(), now);
  co_await async::sleep_for(300ms);
  --running;
  co_return fmt::format("joined subnet '{}'", subnet);
}

// The join takes 300ms under a bound of 50ms, so its success shows that the bound does not apply
// to pairing.
TEST_P(NetHostTest, PairJoinsRunOneAtATimeWithoutTheBoundAndAddNoConnection) {
  std::atomic<int> running = 0, most = 0;
  auto& net = host({.pair_join =
                        [&](endpoint::EndpointPtr endpoint, std::string subnet, std::string code,
                            std::optional<endpoint::PeerAddr> responder) {
                          EXPECT_EQ(endpoint, own);
                          EXPECT_EQ(code, "code");
                          EXPECT_EQ(responder.has_value(), subnet == "a");
                          return slow_join(running, most, std::move(subnet));
                        },
                    .op_bound = 50ms});
  const auto responder = wire_addr(own->own_addr());
  std::expected<std::string, PairError> a, b;
  // Joins a from a second thread while this thread joins b. The result in a may be read only after
  // other.join().
  std::thread other([&] { a = net.pair_join("a", "code", responder); });
  b = net.pair_join("b", "code", std::nullopt);
  other.join();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, "joined subnet 'a'");
  EXPECT_EQ(*b, "joined subnet 'b'");
  EXPECT_EQ(most, 1);
  EXPECT_EQ(net.conn_count(), 0u);
  // An address that does not parse fails the call. Had the hook run with an address for "c", its
  // own check that only "a" has a responder would fail as well.
  EXPECT_FALSE(net.pair_join("c", "code", wire::net::PeerAddr{json::Value{{"id", "x"}}}));
}

// Runs the TEST_P cases once for each entry of kTransports; the two plain tests above run once.
INSTANTIATE_TEST_SUITE_P(Transports, NetHostTest, ::testing::ValuesIn(testing::kTransports),
                         testing::transport_name);

}  // namespace
}  // namespace mox::net::nethost
