/*
 * Tests the endpoint interface, the helpers on top of it and bare stream pairs, all on the
 * in-process transport. The fixture puts two endpoints on one network: a_ dials and serves no
 * ALPN, b_ serves the mesh ALPN. Tests drive the tasks from the test thread through the fixture's
 * runtime, and several compare errors as exact text, so rewording a message in the transport
 * breaks them. The last test needs no network and works on stream pairs alone.
 */
#include "mox/net/endpoint.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>

#include "mox/net/in_process_stream.hpp"
#include "mox/testkit/in_process.hpp"
#include "mox/testkit/net_test_support.hpp"

namespace mox::net::endpoint {
using platform::IoResult;
namespace {

using namespace std::chrono_literals;
using async::Task;
using testing::bytes_of;
using testing::id;
using testing::ip;
using testing::run;
using testing::text_of;

// Both ends of one connection. An end is null when its side failed, so the tests assert both
// before using them.
struct Link {
  ConnectionPtr dialer, acceptor;
};

// Writes the text and the end on a half that the task owns.
Task<void> send_all(std::unique_ptr<SendStream> send, std::string text) {
  // The result of bytes_of lives until the whole co_await expression ends, which covers the time
  // for which write_all needs the bytes.
  const auto wrote = co_await send->write_all(bytes_of(text));
  EXPECT_TRUE(wrote);
  // Without the end, dropping the half when this task returns would reset the stream, and the
  // reader would get an error.
  const auto finished = co_await send->finish();
  EXPECT_TRUE(finished);
}

class InProcessEndpoints : public ::testing::Test {
 protected:
  // `n` selects the identity: id(n) gives the same id each time, so a test can refer to b_ as
  // id(2) without asking it.
  std::shared_ptr<inproc::InProcessEndpoint> make(std::uint8_t n, std::vector<TransportAddr> addrs,
                                                  std::vector<std::string> alpns,
                                                  bool answers = true) {
    return network_->endpoint({id(n), std::move(addrs), std::move(alpns), answers});
  }

  // A mesh link from `a` to `b`, with both of its ends.
  Link link(inproc::InProcessEndpoint& a, inproc::InProcessEndpoint& b) {
    // The task reaches its captures through the lambda object, a temporary that lives long enough
    // because run returns only with the task's result.
    return run(runtime_, [&]() -> Task<Link> {
      // The dial completes before accept is called, so on this transport the handshake does not
      // wait for the other side to accept.
      auto dialed = co_await dial_net(a, b.own_addr());
      EXPECT_TRUE(dialed) << (dialed ? "" : dialed.error().to_string());
      auto accepted = co_await b.accept(std::string(kAlpnNet));
      EXPECT_TRUE(accepted);
      co_return Link{dialed.value_or(nullptr), accepted.value_or(nullptr)};
    }());
  }

  [[nodiscard]] std::expected<ConnectionPtr, EndpointError> dial(PeerAddr addr,
                                                                 std::string_view alpn) {
    return run(runtime_, connect(*a_, std::move(addr), std::string(alpn)));
  }

  async::Runtime runtime_;
  // Order matters here: make reads network_, so the network has to be initialised before a_ and
  // b_. The runtime comes first and is therefore destroyed last, after the endpoints and the
  // network.
  std::shared_ptr<inproc::Network> network_ = inproc::Network::create(64);
  std::shared_ptr<inproc::InProcessEndpoint> a_ = make(1, {ip("127.0.0.1:4001")}, {});
  std::shared_ptr<inproc::InProcessEndpoint> b_ =
      make(2, {ip("[::1]:4002"), ip("127.0.0.2:4002"), RelayUrl{"https://relay.example/"}},
           {std::string(kAlpnNet)});
};

TEST_F(InProcessEndpoints, OwnIdInHexIsTheIdOfTheOwnRecord) {
  const auto hex = node_id_hex(*b_);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(to_json(b_->own_addr())["id"], hex);
  EXPECT_EQ(id_to_key(*b_), testing::key(2));
}

TEST_F(InProcessEndpoints, MeshLinkCarriesStreamsBothWays) {
  auto [dialer, acceptor] = link(*a_, *b_);
  ASSERT_TRUE(dialer && acceptor);
  EXPECT_EQ(dialer->remote_id(), id(2));
  EXPECT_EQ(acceptor->remote_id(), id(1));

  // 1000 bytes through a 64-byte window arrive whole and in order.
  std::string big(1000, 'x');
  // A 64-byte window shifts this pattern by 64 % 26 = 12 letters, so a lost or repeated window
  // changes the text. With a single repeated letter, bytes out of order would go unnoticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const auto [request, reply] = run(runtime_, [&]() -> Task<std::pair<std::string, std::string>> {
    auto opened = co_await dialer->open_bi();
    EXPECT_TRUE(opened);
    // Spawned and not awaited: 1000 bytes do not fit the window, so the write has to wait for the
    // reads that this same task makes further down.
    runtime_.spawn(send_all(std::move(opened->send), big));
    auto accepted = co_await acceptor->accept_bi();
    EXPECT_TRUE(accepted);
    auto got = co_await accepted->recv->read_exact(big.size());
    auto end = co_await accepted->recv->read_chunk(16);
    // The end of a stream is a success without a chunk, hence the two checks: the read worked, and
    // it holds nothing.
    EXPECT_TRUE(end && !*end);
    co_await send_all(std::move(accepted->send), "pong");
    auto pong = co_await opened->recv->read_exact(4);
    // A failed read turns into empty text here and shows up in the comparisons below.
    co_return std::pair{text_of(got.value_or(Bytes{})), text_of(pong.value_or(Bytes{}))};
  }());
  EXPECT_EQ(request, big);
  EXPECT_EQ(reply, "pong");
}

TEST_F(InProcessEndpoints, ConnectFailures) {
  auto pairing_only = make(3, {ip("127.0.0.3:4003")}, {std::string(kAlpnPair)});
  struct Row {
    PeerAddr addr;
    std::string_view alpn;
    std::string error;
  };
  // In the second row an endpoint answers at the addresses but proves id 2 and not id 9. The third
  // has no addresses and fails in the lookup. The fourth names an id that exists, at an address
  // where nothing answers: the lookup by id is not a fallback for a record that has addresses.
  const Row rows[] = {
      {pairing_only->own_addr(), kAlpnNet,
       R"(connect failed: peer does not serve the ALPN "mox-core/net/0")"},
      {PeerAddr{id(9), b_->own_addr().addrs}, kAlpnNet,
       "connect failed: peer authentication failed: expected " + id_hex(id(9)) + ", proved " +
           id_hex(id(2))},
      {PeerAddr{id(9), {}}, kAlpnNet,
       "connect failed: address lookup found no endpoint " + id_hex(id(9))},
      {PeerAddr{id(2), {ip("127.0.0.9:1")}}, kAlpnNet,
       "connect failed: no endpoint answers at any address of " + id_hex(id(2))},
  };
  for (const auto& row : rows) {
    auto dialed = dial(row.addr, row.alpn);
    ASSERT_FALSE(dialed) << row.error;
    EXPECT_EQ(dialed.error().to_string(), row.error);
  }
  // The same endpoint, asked for what it serves, answers.
  EXPECT_TRUE(dial(pairing_only->own_addr(), kAlpnPair));
  // An empty record is resolved by the id.
  EXPECT_TRUE(dial(PeerAddr{id(2), {}}, kAlpnNet));
}

TEST_F(InProcessEndpoints, ConnectToAPeerThatNeverAnswersEndsWithItsBound) {
  auto silent = make(4, {ip("127.0.0.4:4004")}, {std::string(kAlpnNet)}, false);
  const auto start = async::Clock::now();
  // connect takes no time limit, so the bound is the caller's. The outer result tells the cases
  // apart: it holds Abandoned when the bound elapsed, and would hold a value, itself an error, had
  // the dial failed by its own means.
  auto dialed = runtime_.block_on_for(dial_net(*a_, silent->own_addr()), 200ms);
  const auto elapsed = async::Clock::now() - start;
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error(), async::Abandoned::TimedOut);
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 1500ms);
}

TEST_F(InProcessEndpoints, RemoteAddrKeepsTheOpenPaths) {
  auto [dialer, acceptor] = link(*a_, *b_);
  ASSERT_TRUE(dialer && acceptor);
  EXPECT_EQ(remote_addr(*dialer), b_->own_addr());
  EXPECT_EQ(remote_addr(*acceptor), a_->own_addr());
  // Closing the paths through one end shows at both. The id remains in the record because
  // remote_addr takes it from the connection and not from the paths.
  inproc::close_paths(*dialer);
  EXPECT_EQ(remote_addr(*dialer), (PeerAddr{id(2), {}}));
  EXPECT_TRUE(remote_addr(*acceptor).empty());
}

TEST_F(InProcessEndpoints, CloseReachesThePeerWithCodeAndReasonOnce) {
  auto [dialer, acceptor] = link(*a_, *b_);
  ASSERT_TRUE(dialer && acceptor);
  dialer->close(7, bytes_of("bye"));
  dialer->close(8, bytes_of("again"));  // already closed: nothing changes
  // `detail` stays empty, since only a Transport close says what failed.
  const CloseReason peer{CloseReason::Origin::Peer, 7, {'b', 'y', 'e'}, {}};
  EXPECT_EQ(run(runtime_, acceptor->closed()), peer);
  // Asked a second time because a close reason is not used up by reading it; every later call has
  // to give the same one.
  EXPECT_EQ(run(runtime_, acceptor->closed()), peer);
  EXPECT_EQ(run(runtime_, dialer->closed()).origin, CloseReason::Origin::Local);
  EXPECT_EQ(peer.to_string(), "closed by peer: 7 bye");
  EXPECT_FALSE(run(runtime_, acceptor->accept_bi()));
  EXPECT_FALSE(run(runtime_, dialer->open_bi()));
}

TEST_F(InProcessEndpoints, InjectedCloseWakesWaitingTasks) {
  using namespace asio::experimental::awaitable_operators;
  auto [dialer, acceptor] = link(*a_, *b_);
  ASSERT_TRUE(dialer && acceptor);
  auto opened = run(runtime_, dialer->open_bi());
  ASSERT_TRUE(opened);
  // The close comes once the read and the accept wait.
  runtime_.spawn([](Connection& conn) -> Task<void> {
    // Each round resumes this task through its executor's queue, behind the work already queued
    // there.
    for (int i = 0; i < 2; ++i)
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    inproc::inject_close(conn, "connection lost");
  }(*acceptor));
  using Both = std::tuple<IoResult<std::optional<Bytes>>, IoResult<BiStream>>;
  auto [read, accepted] = run(runtime_, [&]() -> Task<Both> {
    // The operator runs both waits at once and cancels the other only when one throws. These
    // failures are returned as values, so both results arrive.
    co_return co_await (opened->recv->read_chunk(8) && acceptor->accept_bi());
  }());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "connection closed: connection lost");
  EXPECT_FALSE(accepted);
  // The close was injected at the acceptor, yet the dialer reports it too, and as a lost
  // connection: the text is the detail alone, without a "closed by peer" prefix.
  EXPECT_EQ(run(runtime_, dialer->closed()).to_string(), "connection lost");
  EXPECT_FALSE(run(runtime_, opened->send->write_all(bytes_of("x"))));
}

TEST_F(InProcessEndpoints, DroppingTheLastHandleClosesTheConnection) {
  auto [dialer, acceptor] = link(*a_, *b_);
  ASSERT_TRUE(dialer && acceptor);
  // This was the test's only handle to the dialing end. Its loss counts as a close by that side,
  // so the acceptor sees Peer and not Transport.
  dialer.reset();
  EXPECT_EQ(run(runtime_, acceptor->closed()).origin, CloseReason::Origin::Peer);
}

TEST_F(InProcessEndpoints, ThePeerSeesAStreamOnlyOnceSomethingArrives) {
  auto [dialer, acceptor] = link(*a_, *b_);
  ASSERT_TRUE(dialer && acceptor);
  auto opened = run(runtime_, dialer->open_bi());
  ASSERT_TRUE(opened);
  // Opening alone announces nothing, so this accept runs into its bound. The abandoned wait must
  // not swallow the stream either, as the next accept has to receive it.
  EXPECT_EQ(runtime_.block_on_for(acceptor->accept_bi(), 50ms),
            std::unexpected(async::Abandoned::TimedOut));
  // The end by itself, with no data before it, is enough to make the stream visible.
  EXPECT_TRUE(run(runtime_, opened->send->finish()));
  auto accepted = run(runtime_, acceptor->accept_bi());
  ASSERT_TRUE(accepted);
  auto end = run(runtime_, accepted->recv->read_chunk(8));
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(StreamPair, HalvesEndsAndFailures) {
  async::Runtime runtime;
  auto [near, far] = inproc::stream_pair(65536);
  // Nobody reads yet; the write completes because two bytes fit the window.
  EXPECT_TRUE(run(runtime, near.send->write_all(bytes_of("ab"))));
  EXPECT_TRUE(run(runtime, near.send->finish()));
  EXPECT_EQ(run(runtime, near.send->finish()).error().message, "stream already finished");
  EXPECT_EQ(run(runtime, near.send->write_all(bytes_of("c"))).error().message,
            "stream already finished");
  EXPECT_EQ(text_of(run(runtime, far.recv->read_exact(2)).value()), "ab");
  EXPECT_EQ(run(runtime, far.recv->read_exact(1)).error().kind,
            platform::IoErrorKind::UnexpectedEof);

  // A half dropped without its end resets the stream; a dropped reader stops it.
  EXPECT_TRUE(run(runtime, far.send->write_all(bytes_of("xy"))));
  far.send.reset();
  // The queued "xy" was never read, and the reset takes precedence over it: the read fails and
  // does not deliver the two bytes.
  EXPECT_EQ(run(runtime, near.recv->read_chunk(8)).error().message, "stream reset by peer");
  auto [left, right] = inproc::stream_pair(4);
  // Dropped before the write starts. The 14 bytes exceed the window of 4, so with a reader that
  // was merely idle the write would wait; a stopped stream makes it fail.
  right.recv.reset();
  EXPECT_EQ(run(runtime, left.send->write_all(bytes_of("more than four"))).error().message,
            "stream stopped by peer");
}

}  // namespace
}  // namespace mox::net::endpoint
