/*
 * Drives real QUIC endpoints against each other over loopback in one process, checking peer ids,
 * ALPN, closes, resets, time-outs, handshake limits, bulk data and address lookup. A typical test
 * binds two endpoints through the fixture, joins them with link and hands both ends to a coroutine
 * that plays dialer and acceptor in turn on the fixture's runtime. Helper coroutines use EXPECT,
 * because the ASSERT macros contain a plain return, which a coroutine may not have. The endpoints
 * are shut down in TearDown, while that runtime still exists.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <fstream>

#include "mox/net/async_condition.hpp"
#include "mox/net/quic.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/testkit/half_open_flood.hpp"
#include "mox/testkit/net_test_support.hpp"
#include "mox/testkit/outside_files.hpp"
#include "mox/testkit/scoped.hpp"
#include "quic_intake.hpp"

namespace mox::net::quic {
namespace {

using namespace std::chrono_literals;
using async::Task;
using endpoint::CloseReason;
using endpoint::ConnectionPtr;
using endpoint::kAlpnNet;
using endpoint::kAlpnPair;
using testing::bytes_of;
using testing::ip;
using testing::run;
using testing::text_of;

// Holds both ends, either of them null when the dial or the accept failed, so tests check both
// before use. Each copy of a Link keeps the connection open.
struct Link {
  ConnectionPtr dialer, acceptor;
};

// A connection from `a` to `b` with kAlpnNet, with both of its ends.
Task<Link> link(std::shared_ptr<QuicEndpoint> a, std::shared_ptr<QuicEndpoint> b) {
  auto dialed = co_await endpoint::dial_net(*a, b->own_addr());
  EXPECT_TRUE(dialed) << (dialed ? "" : dialed.error().to_string());
  auto accepted = co_await b->accept(std::string(kAlpnNet));
  EXPECT_TRUE(accepted);
  co_return Link{dialed.value_or(nullptr), accepted.value_or(nullptr)};
}

// Writes the text and the end.
Task<bool> send_all(endpoint::SendStream& send, std::string text) {
  const auto wrote = co_await send.write_all(bytes_of(text));
  const auto finished = co_await send.finish();
  co_return wrote&& finished;
}

// Everything up to the end of the stream.
Task<std::string> read_all(endpoint::RecvStream& recv) {
  std::string text;
  for (;;) {
    auto chunk = co_await recv.read_chunk(65536);
    EXPECT_TRUE(chunk);
    // Two layers: an error in the outer one, the end of the stream as an empty inner one. Both end
    // the loop, but an error has already failed the test above and returns only the text so far.
    if (!chunk || !*chunk) co_return text;
    text += text_of(**chunk);
  }
}

// Writes until the write fails, and gives its error.
Task<std::string> write_until_refused(endpoint::SendStream& send) {
  const std::vector<std::uint8_t> block(16384, 7);
  for (;;) {
    const auto wrote = co_await send.write_all(block);
    if (!wrote) co_return wrote.error().message;
  }
}

// The error that ends reading, after any data.
Task<std::string> read_until_refused(endpoint::RecvStream& recv) {
  for (;;) {
    auto chunk = co_await recv.read_chunk(65536);
    if (!chunk) co_return chunk.error().message;
    if (!*chunk) co_return "end of stream";
  }
}

// Sends "ping" with the end on a new stream of `link`, and returns the
// acceptor's answer to what it read.
Task<std::string> ping(Link link) {
  auto opened = co_await link.dialer->open_bi();
  EXPECT_TRUE(opened);
  // The data goes out before accept_bi, because opening a QUIC stream sends nothing by itself: the
  // acceptor learns of the stream from its first frame.
  const bool sent = co_await send_all(*opened->send, "ping");
  EXPECT_TRUE(sent);
  auto incoming = co_await link.acceptor->accept_bi();
  EXPECT_TRUE(incoming);
  const std::string request = co_await read_all(*incoming->recv);
  const bool replied = co_await send_all(*incoming->send, request + "/pong");
  EXPECT_TRUE(replied);
  const std::string reply = co_await read_all(*opened->recv);
  co_return reply;
}

class QuicEndpoints : public ::testing::Test {
 protected:
  // Binds an endpoint on a loopback port that the system picks, so tests can run side by side; the
  // port is then in own_addr(). An empty `alpns` makes an endpoint that only dials. The fixture
  // keeps a handle too, so an endpoint lives until TearDown even when the test drops its own.
  std::shared_ptr<QuicEndpoint> make(std::vector<std::string> alpns,
                                     std::chrono::milliseconds idle = 30s,
                                     std::chrono::milliseconds handshake = 10s,
                                     std::optional<std::filesystem::path> lookup_dir = {}) {
    auto bound = QuicEndpoint::bind(runtime_, {std::move(alpns), ip("127.0.0.1:0"), idle, handshake,
                                               std::move(lookup_dir), std::nullopt});
    EXPECT_TRUE(bound) << bound.error();
    endpoints_.push_back(*bound);
    return *bound;
  }

  void TearDown() override {
    for (auto& endpoint : endpoints_) endpoint->shutdown();
  }

  async::Runtime runtime_;
  std::vector<std::shared_ptr<QuicEndpoint>> endpoints_;
};

TEST_F(QuicEndpoints, TwoEndpointsAuthenticateEachOthersIdsAndCarryAStream) {
  auto a = make({});
  auto b = make({std::string(kAlpnNet)});
  const auto ends = run(runtime_, link(a, b));
  ASSERT_TRUE(ends.dialer && ends.acceptor);
  EXPECT_EQ(ends.dialer->remote_id(), b->id());
  EXPECT_EQ(ends.acceptor->remote_id(), a->id());
  EXPECT_EQ(run(runtime_, ping(ends)), "ping/pong");
}

// The two refusals come from different sides: the peer refuses the ALPN with a TLS alert, while a
// wrong key is found by the dialer, which compares the key it was shown with the id in the record.
TEST_F(QuicEndpoints, AConnectIsRefusedForAnAlpnNotServedOrAKeyThatIsNotTheRecordsId) {
  auto a = make({});
  auto b = make({std::string(kAlpnNet)});
  auto c = make({std::string(kAlpnNet)});
  // The record leads to c's port but names b, so the handshake reaches an endpoint that holds
  // another key.
  auto b_id_at_c = c->own_addr();
  b_id_at_c.id = b->id();
  struct Case {
    const char* name;
    endpoint::PeerAddr addr;
    std::string_view alpn;
    std::string text;
  };
  const Case cases[] = {
      {"an ALPN the peer does not serve", b->own_addr(), kAlpnPair,
       "connect failed: closed by peer: TLS alert 120 (No supported application protocol could be "
       "negotiated)"},
      {"a peer whose key is another id", b_id_at_c, kAlpnNet,
       "connect failed: peer key " + endpoint::id_hex(c->id()) + " is not the id " +
           endpoint::id_hex(b->id())},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto dialed = run(runtime_, endpoint::connect(*a, test.addr, std::string(test.alpn)));
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error().to_string(), test.text);
  }
}

TEST_F(QuicEndpoints, AnApplicationCloseReachesThePeerWithItsCodeAndReason) {
  auto a = make({});
  auto b = make({std::string(kAlpnNet)});
  const auto ends = run(runtime_, link(a, b));
  ASSERT_TRUE(ends.dialer && ends.acceptor);
  const std::string bye = "bye";
  ends.dialer->close(7, bytes_of(bye));
  // Waiting here first makes sure the close has arrived before open_bi is tried on the same end
  // below.
  const auto peer = run(runtime_, ends.acceptor->closed());
  EXPECT_EQ(peer.origin, CloseReason::Origin::Peer);
  EXPECT_EQ(peer.code, 7u);
  EXPECT_EQ(testing::text_of(peer.reason), "bye");
  const auto local = run(runtime_, ends.dialer->closed());
  EXPECT_EQ(local.origin, CloseReason::Origin::Local);
  auto opened = run(runtime_, ends.acceptor->open_bi());
  EXPECT_FALSE(opened) << "a closed connection opens no stream";
}

TEST_F(QuicEndpoints, DroppingTheLastHandleOfAConnectionClosesIt) {
  auto a = make({});
  auto b = make({std::string(kAlpnNet)});
  auto ends = run(runtime_, link(a, b));
  ASSERT_TRUE(ends.dialer && ends.acceptor);
  auto copy = ends.dialer;
  ends.dialer.reset();
  // The acceptor hears no close for 50 ms while `copy` exists, which shows that resetting one
  // handle of several does not end the connection.
  EXPECT_EQ(runtime_.block_on_for(ends.acceptor->closed(), 50ms),
            std::unexpected(async::Abandoned::TimedOut))
      << "a copy still holds it";
  copy.reset();
  const auto peer = run(runtime_, ends.acceptor->closed());
  EXPECT_EQ(peer.origin, CloseReason::Origin::Peer);
  EXPECT_EQ(peer.code, 0u);
}

// Returns what the acceptor reads after the dialer drops its send half without finish. The one
// byte makes the stream known to the acceptor before the drop, and read_until_refused skips it if
// it is still delivered.
Task<std::string> reset_seen_by_peer(Link link) {
  auto opened = co_await link.dialer->open_bi();
  EXPECT_TRUE(opened);
  const auto wrote = co_await opened->send->write_all(bytes_of("x"));
  EXPECT_TRUE(wrote);
  auto incoming = co_await link.acceptor->accept_bi();
  EXPECT_TRUE(incoming);
  opened->send.reset();
  co_return co_await read_until_refused(*incoming->recv);
}

// The mirror case: the acceptor drops its receive half and the dialer goes on writing. Some writes
// may succeed before the stop arrives, hence the loop in write_until_refused.
Task<std::string> stop_seen_by_peer(Link link) {
  auto opened = co_await link.dialer->open_bi();
  EXPECT_TRUE(opened);
  const auto wrote = co_await opened->send->write_all(bytes_of("x"));
  EXPECT_TRUE(wrote);
  auto incoming = co_await link.acceptor->accept_bi();
  EXPECT_TRUE(incoming);
  incoming->recv.reset();
  co_return co_await write_until_refused(*opened->send);
}

// Both cases use one connection in turn, so the second also shows that a reset stream leaves its
// connection usable.
TEST_F(QuicEndpoints, ADroppedSendHalfResetsAndADroppedReceiveHalfStops) {
  auto a = make({});
  auto b = make({std::string(kAlpnNet)});
  const auto ends = run(runtime_, link(a, b));
  ASSERT_TRUE(ends.dialer && ends.acceptor);
  EXPECT_EQ(run(runtime_, reset_seen_by_peer(ends)), "stream reset by peer");
  EXPECT_EQ(run(runtime_, stop_seen_by_peer(ends)), "stream stopped by peer");
}

TEST_F(QuicEndpoints, AConnectionWithNothingHeardClosesAfterTheIdleTimeOut) {
  auto a = make({}, 300ms);
  auto b = make({std::string(kAlpnNet)}, 300ms);
  const auto ends = run(runtime_, link(a, b));
  ASSERT_TRUE(ends.dialer && ends.acceptor);
  // The clock starts after the handshake, and the last packet may have come a little before that,
  // so the lower bound below is 200 ms and not the full 300 ms.
  const auto started = std::chrono::steady_clock::now();
  const auto closed = run(runtime_, ends.dialer->closed());
  EXPECT_EQ(closed.origin, CloseReason::Origin::Transport);
  EXPECT_EQ(closed.detail, "idle time-out");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  const auto other = run(runtime_, ends.acceptor->closed());
  EXPECT_EQ(other.detail, "idle time-out");
}

TEST_F(QuicEndpoints, AConnectToAPeerThatNeverAnswersFailsAfterTheHandshakeTimeOut) {
  auto a = make({}, 30s, 300ms);
  // A bound socket that nobody reads swallows the packets; a closed port could answer with an ICMP
  // error and end the dial another way.
  asio::ip::udp::socket silent(runtime_.executor(), {asio::ip::address_v4::loopback(), 0});
  endpoint::PeerAddr record{
      testing::id(9), {endpoint::SocketAddr::v4({127, 0, 0, 1}, silent.local_endpoint().port())}};
  const auto started = std::chrono::steady_clock::now();
  auto dialed = run(runtime_, endpoint::dial_net(*a, record));
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().to_string(), "connect failed: handshake timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

// How many of `count` dials from `from`, one after the other, reach `to`
// before one fails.
Task<std::size_t> dials_through(std::shared_ptr<QuicEndpoint> from, endpoint::PeerAddr to,
                                std::size_t count) {
  // `dialed` goes out of scope at the end of each round, so this side lets go of one connection
  // before it dials the next.
  for (std::size_t i = 0; i < count; ++i) {
    auto dialed = co_await endpoint::dial_net(*from, to);
    if (!dialed) {
      ADD_FAILURE() << "dial " << i << ": " << dialed.error().to_string();
      co_return i;
    }
  }
  co_return count;
}

// A relay in front of the endpoint that passes back nothing but Retry packets
// lets one host leave handshakes half-open, each with its address proved, for
// as long as the endpoint waits for them. That host gets its share of the
// handshakes in progress, and dials from another address still get through.
TEST_F(QuicEndpoints, HalfOpenHandshakesFromOneAddressLeaveRoomForDialsFromAnother) {
  const IntakeLimits limits;
  // The long handshake limit of 30 s keeps half-open handshakes in their slots, where a short one
  // would free them during the test.
  auto server = make({std::string(kAlpnNet)}, 30s, 30s);
  testing::HalfOpenFlood flood(runtime_, asio::ip::make_address("127.0.0.2"), server->own_addr(),
                               30s);
  const auto flooded = runtime_.block_on_for(flood.dial(limits.handshakes + 8), 60s);
  ASSERT_TRUE(flooded) << "the flood did not end";
  EXPECT_EQ(*flooded, limits.handshakes + 8);
  // At most the slots given out before a Retry is asked for, plus one address's share of those
  // proved by Retry.
  EXPECT_LE(flood.answered(), limits.handshakes_before_retry + limits.handshakes_per_address);
  // More than one address's share, each proved by a Retry while the flood
  // holds the slots that need none: each ended handshake gives its slot back.
  auto dialer = make({}, 30s, 5s);
  // With four dials beyond the share, the run fails if a finished handshake keeps its slot.
  const std::size_t dials = limits.handshakes_per_address + 4;
  EXPECT_EQ(run(runtime_, dials_through(dialer, server->own_addr(), dials)), dials);
}

// The byte at `offset` of a test stream numbered `n`: no two streams alike.
std::uint8_t pattern(std::size_t n, std::uint64_t offset) {
  // Adds 31 for each byte and 7 for each stream number, modulo 256. The first two terms repeat
  // every 256 bytes; `offset >> 12` adds 1 for each 4096, so a block shifted by 4096 shows:
  // pattern(0, 0) is 0, pattern(0, 4096) is 1 and pattern(1, 0) is 7.
  return static_cast<std::uint8_t>((offset * 31 + n * 7 + (offset >> 12)) & 0xff);
}

// Holds the half by shared_ptr, because dropping it before finish would reset the stream.
Task<bool> send_pattern(std::shared_ptr<endpoint::SendStream> send, std::size_t n,
                        std::uint64_t size) {
  std::vector<std::uint8_t> block(256 * 1024);
  for (std::uint64_t offset = 0; offset < size;) {
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - offset));
    for (std::size_t i = 0; i < length; ++i) block[i] = pattern(n, offset + i);
    const auto wrote = co_await send->write_all({block.data(), length});
    if (!wrote) co_return false;
    offset += length;
  }
  const auto finished = co_await send->finish();
  co_return finished.has_value();
}

// True when the stream carries exactly the pattern of `n` over `size` bytes, then ends.
Task<bool> check_pattern(std::shared_ptr<endpoint::RecvStream> recv, std::size_t n,
                         std::uint64_t size) {
  std::uint64_t offset = 0;
  for (;;) {
    auto chunk = co_await recv->read_chunk(65536);
    if (!chunk) co_return false;
    // An end before `size` bytes means lost data, so the count must match exactly.
    if (!*chunk) co_return offset == size;
    for (const auto byte : **chunk) {
      if (offset >= size || byte != pattern(n, offset)) co_return false;
      ++offset;
    }
  }
}

// Sends `count` streams of `size` bytes each, all at once, and checks each on the far side.
Task<std::size_t> carry_streams(Link link, std::size_t count, std::uint64_t size) {
  auto executor = co_await asio::this_coro::executor;
  // Nothing is read from these halves, but dropping them would send a stop for each stream to the
  // acceptor.
  std::vector<std::shared_ptr<endpoint::RecvStream>> keep;
  // The spawned coroutines use these by reference; the final wait keeps this frame alive until
  // each of them has counted itself in `done`.
  std::size_t intact = 0, sent = 0;
  std::size_t done = 0;
  async::AsyncCondition all_done;
  platform::Mutex mutex;
  for (std::size_t n = 0; n < count; ++n) {
    auto opened = co_await link.dialer->open_bi();
    if (!opened) co_return 0;
    std::shared_ptr<endpoint::SendStream> send = std::move(opened->send);
    keep.push_back(std::move(opened->recv));
    asio::co_spawn(
        executor,
        [&, send, n]() -> Task<void> {
          const bool ok = co_await send_pattern(send, n, size);
          // Locked after the await, so the mutex is not held while the coroutine is suspended.
          platform::LockGuard lock(mutex);
          sent += ok ? 1 : 0;
          ++done;
          all_done.notify_all(mutex);
        },
        asio::detached);
  }
  // The n-th accepted stream is checked against pattern n, so streams must be accepted in the
  // order they were opened.
  for (std::size_t n = 0; n < count; ++n) {
    auto incoming = co_await link.acceptor->accept_bi();
    if (!incoming) break;
    std::shared_ptr<endpoint::RecvStream> recv = std::move(incoming->recv);
    asio::co_spawn(
        executor,
        [&, recv, n]() -> Task<void> {
          const bool ok = co_await check_pattern(recv, n, size);
          platform::LockGuard lock(mutex);
          intact += ok ? 1 : 0;
          ++done;
          all_done.notify_all(mutex);
        },
        asio::detached);
  }
  // One sender and one checker for each stream: 64 streams need `done` to reach 128. Failed ones
  // count as well, so bad data does not block the wait.
  co_await all_done.wait(mutex, [&] { return done == 2 * count; });
  EXPECT_EQ(sent, count);
  co_return intact;
}

TEST_F(QuicEndpoints, TwoHundredFiftySixMebibytesOverOneStreamArriveIntact) {
  auto a = make({});
  auto b = make({std::string(kAlpnNet)});
  const auto ends = run(runtime_, link(a, b));
  ASSERT_TRUE(ends.dialer && ends.acceptor);
  // 256 << 20 is 268435456 bytes, which send_pattern writes in 1024 blocks. The time limit turns a
  // stall into a failed assertion.
  auto carried = runtime_.block_on_for(carry_streams(ends, 1, 256ull << 20), 100s);
  ASSERT_TRUE(carried);
  EXPECT_EQ(*carried, 1u);
}

TEST_F(QuicEndpoints, SixtyFourConcurrentStreamsArriveIntact) {
  auto a = make({});
  auto b = make({std::string(kAlpnNet)});
  const auto ends = run(runtime_, link(a, b));
  ASSERT_TRUE(ends.dialer && ends.acceptor);
  auto carried = runtime_.block_on_for(carry_streams(ends, 64, 1 << 20), 60s);
  ASSERT_TRUE(carried);
  EXPECT_EQ(*carried, 64u);
}

TEST_F(QuicEndpoints, ARecordWithoutAddressesIsLookedUpInTheFolderOfRecords) {
  testkit::TempDir dir;
  auto a = make({}, 30s, 10s, dir.path());
  auto b = make({std::string(kAlpnNet)});
  auto c = make({std::string(kAlpnNet)});
  const endpoint::PeerAddr bare_b{b->id(), {}};
  const endpoint::PeerAddr bare_c{c->id(), {}};
  // The temporary stream is destroyed at the end of the statement, so the record is flushed and
  // closed before the dial reads it.
  std::ofstream(dir.path() / (endpoint::id_hex(b->id()) + ".json"))
      << record::json::dump_compact(endpoint::to_json(b->own_addr()));
  // A record filed under c's name that names b.
  std::ofstream(dir.path() / (endpoint::id_hex(c->id()) + ".json"))
      << record::json::dump_compact(endpoint::to_json(b->own_addr()));

  auto found = run(runtime_, endpoint::dial_net(*a, bare_b));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ((*found)->remote_id(), b->id());

  // The record found names b while c was asked for, so the dial fails on the record itself.
  auto mislabelled = run(runtime_, endpoint::dial_net(*a, bare_c));
  ASSERT_FALSE(mislabelled);
  EXPECT_EQ(mislabelled.error().to_string(),
            "connect failed: address record of " + endpoint::id_hex(c->id()) + " names another id");

  auto unknown = run(runtime_, endpoint::dial_net(*a, {testing::id(9), {}}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(),
            "connect failed: address lookup found no endpoint " + endpoint::id_hex(testing::id(9)));
}

// The folder of records may hold what another program left there: such an
// entry is an unreadable record, never a wait for ever or a read without end.
TEST_F(QuicEndpoints, ALookupEntryThatIsNoPlainFileOfItsSizeIsAnUnreadableRecord) {
  testkit::TempDir dir;
  testkit::TempDir elsewhere;
  const auto outside = elsewhere.path() / "notes.txt";
  std::ofstream(outside) << "not a record";
  auto a = make({}, 30s, 10s, dir.path());
  const auto wanted = testing::id(9);
  const auto path = dir.path() / (endpoint::id_hex(wanted) + ".json");
  for (const auto& [name, kind] : testkit::kOutsideCases) {
    testkit::make_outside_entry(path, kind, kMaxLookupRecordBytes, outside);
    auto dialed = runtime_.block_on_for(endpoint::dial_net(*a, {wanted, {}}), 10s);
    ASSERT_TRUE(dialed) << name << ": the lookup did not end";
    ASSERT_FALSE(*dialed) << name;
    EXPECT_TRUE(dialed->error().to_string().starts_with("connect failed: address record of " +
                                                        endpoint::id_hex(wanted) + " unreadable: "))
        << name << ": " << dialed->error().to_string();
    // Frees the name for the next case. remove_all also clears a directory and does not follow a
    // link, so the file elsewhere stays.
    std::filesystem::remove_all(path);
  }
}

}  // namespace
}  // namespace mox::net::quic
