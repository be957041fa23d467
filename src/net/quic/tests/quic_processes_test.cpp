/*
 * Runs the other endpoint in a child process and talks to it over loopback UDP, checking ids
 * across processes, refusals, malformed datagrams and memory under a flood. Each test writes a
 * node key into a temporary home, then starts the child on that home and takes the address record
 * from it. Sender delivers raw bytes, initials_to makes genuine first packets without contacting
 * the peer, and answers dials from a fresh endpoint to show that the child still serves.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <thread>

#include "mox/net/quic.hpp"
#include "mox/testkit/net_test_support.hpp"
#include "mox/testkit/process_counts.hpp"
#include "mox/testkit/record_child.hpp"
#include "mox/testkit/temp_home.hpp"
#include "quic_intake.hpp"

namespace mox::programs {
// The path of quic_peer in this build.
extern const char* const quic_peer;
}  // namespace mox::programs

// QUIC between two processes on 127.0.0.1: the other one is quic_peer, with
// the node key of a home of its own.
namespace mox::net::quic {
namespace {

using namespace std::chrono_literals;
using async::Task;
using endpoint::kAlpnNet;
using testing::id;
using testing::node_seed;
using testing::place_node_key;
using testing::run;

// quic_peer serving `alpn` with the node key of `home`, until the test ends.
class PeerProcess : public testing::RecordChild {
 public:
  // The child is given only the home's path and the ALPN, so place_node_key has to run before
  // this.
  PeerProcess(const store::Home& home, std::string_view alpn)
      : RecordChild(programs::quic_peer, {home.root().string(), std::string(alpn)}) {}
};

// What the peer answers to `text` on a new stream.
Task<std::string> ask(endpoint::ConnectionPtr conn, std::string text) {
  auto stream = co_await conn->open_bi();
  if (!stream) co_return "no stream: " + stream.error().message;
  auto wrote = co_await stream->send->write_all(testing::bytes_of(text));
  auto finished = co_await stream->send->finish();
  if (!wrote || !finished) co_return "not sent";
  std::string answer;
  for (;;) {
    auto chunk = co_await stream->recv->read_chunk(65536);
    if (!chunk) co_return "not answered: " + chunk.error().message;
    if (!*chunk) co_return answer;
    answer += testing::text_of(**chunk);
  }
}

TEST(QuicProcesses, TwoProcessesAuthenticateEachOthersIdsAndRefuseAWrongAlpnOrKey) {
  testkit::TempHome home;
  place_node_key(home, 5);
  PeerProcess peer(home, kAlpnNet);
  EXPECT_EQ(peer.addr().id, id(5)) << "the peer's id is its home's node key";

  async::Runtime runtime;
  QuicEndpoint::Options options;
  options.bind = testing::ip("127.0.0.1:0");
  // A fixed seed makes our own id predictable, which the expected answer below needs.
  options.key = proto::identity::from_seed(node_seed(1));
  auto own = QuicEndpoint::bind(runtime, std::move(options));
  ASSERT_TRUE(own) << own.error();
  ASSERT_EQ((*own)->id(), id(1));

  auto conn = run(runtime, endpoint::dial_net(**own, peer.addr()));
  ASSERT_TRUE(conn) << conn.error().to_string();
  EXPECT_EQ((*conn)->remote_id(), id(5));
  // The peer puts the id it saw in front of the text, so this shows that it authenticated us as
  // well.
  EXPECT_EQ(run(runtime, ask(*conn, "hello")), endpoint::id_hex(id(1)) + "/hello");

  // Same address, other id: the handshake reaches the peer, and the key of id(5) then fails
  // against id(6).
  endpoint::PeerAddr other_id = peer.addr();
  other_id.id = id(6);
  struct Case {
    const char* name;
    endpoint::PeerAddr addr;
    std::string_view alpn;
    std::string text;
  };
  const Case cases[] = {
      {"an ALPN the peer does not serve", peer.addr(), endpoint::kAlpnPair,
       "connect failed: closed by peer: TLS alert 120 (No supported application protocol could be "
       "negotiated)"},
      {"a record naming another id", other_id, kAlpnNet,
       "connect failed: peer key " + endpoint::id_hex(id(5)) + " is not the id " +
           endpoint::id_hex(id(6))},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto refused = run(runtime, endpoint::connect(**own, test.addr, std::string(test.alpn)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), test.text);
  }
  (*own)->shutdown();
}

// Sends each datagram from one socket of its own to the peer's port.
class Sender {
 public:
  explicit Sender(const endpoint::PeerAddr& to) : socket_(io_, asio::ip::udp::v4()) {
    const auto& ip = std::get<endpoint::SocketAddr>(*to.addrs.begin());
    to_ = {asio::ip::make_address_v4("127.0.0.1"), ip.port};
  }
  void send(std::span<const std::uint8_t> datagram) {
    // A blocking send, which needs no running io_context; an empty span still sends a datagram, of
    // length zero.
    socket_.send_to(asio::buffer(datagram.data(), datagram.size()), to_);
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint to_;
};

// Whether the peer still answers a dialler.
bool answers(const endpoint::PeerAddr& peer) {
  async::Runtime runtime;
  QuicEndpoint::Options options;
  options.bind = testing::ip("127.0.0.1:0");
  auto own = QuicEndpoint::bind(runtime, std::move(options));
  if (!own) return false;
  auto conn = run(runtime, endpoint::dial_net(**own, peer));
  const bool answered = conn && run(runtime, ask(*conn, "hi")).ends_with("/hi");
  (*own)->shutdown();
  return answered;
}

TEST(QuicProcesses, DatagramsThatCannotBeQuicPacketsLeaveTheEndpointServing) {
  testkit::TempHome home;
  place_node_key(home, 5);
  PeerProcess peer(home, kAlpnNet);
  using Datagram = std::vector<std::uint8_t>;
  // The length byte 200 in two of the cases asks for far more id bytes than the two or three that
  // follow.
  const std::pair<const char*, Datagram> cases[] = {
      {"empty", {}},
      {"empty again", {}},
      {"a long header's first byte", {0xc0}},
      {"a long header cut before its lengths", {0xc0, 0, 0, 0, 1}},
      {"a destination id past the datagram", {0xc0, 0, 0, 0, 1, 200, 1, 2, 3}},
      {"a source id past the datagram", {0xc0, 0, 0, 0, 1, 0, 200, 1, 2}},
      {"a short header shorter than our ids", {0x40, 1, 2, 3}},
      {"a version negotiation header", {0x80, 0, 0, 0, 0, 0, 0}},
  };
  Sender sender(peer.addr());
  for (const auto& [name, datagram] : cases) {
    SCOPED_TRACE(name);
    sender.send(datagram);
    // UDP gives no reply to wait for, so the pause gives the peer time to handle each datagram
    // before the next: 8 cases take 1.6 s.
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(answers(peer.addr()));
}

// The first datagram of each of `count` dials of `peer`: Initials, each of a
// connection of its own.
std::vector<std::vector<std::uint8_t>> initials_to(const endpoint::PeerAddr& peer,
                                                   std::size_t count) {
  async::Runtime runtime;
  std::vector<std::vector<std::uint8_t>> initials;
  const auto& ip = std::get<endpoint::SocketAddr>(*peer.addrs.begin());
  const asio::ip::udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), ip.port);
  bool first = false;  // the next datagram is a dial's first
  // The send callback only records, so no packet leaves this process. `first` and `initials` are
  // declared before the intake because the callback refers to them.
  Intake intake(
      {runtime.executor(), *tls::Identity::generate(), {}, {}, 30s, 10s},
      [&](const auto&, auto bytes) {
        // The exchange clears the flag, so later datagrams of the same dial, such as its close,
        // are dropped.
        if (std::exchange(first, false)) initials.emplace_back(bytes.begin(), bytes.end());
      },
      [](std::string, std::shared_ptr<QuicConn>) {});
  // One dial at a time, each under the tests' bound: a sanitizer's build makes them slowly.
  while (initials.size() < count) {
    // The lambda lives until run returns, so the references the coroutine uses stay valid.
    const bool dialled = run(runtime, [&]() -> Task<bool> {
      auto conn = intake.dial(to, peer.id, std::string(kAlpnNet));
      if (!conn) co_return false;
      first = true;
      (void)co_await async::with_timeout((*conn)->handshake(), 0ms);  // sends the Initial
      (*conn)->close_now(0, {});
      co_return true;
    }());
    if (!dialled) break;
  }
  return initials;
}

TEST(QuicProcesses, AFloodOfHandshakesIsBoundedAndAProperPeerStillConnects) {
  testkit::TempHome home;
  place_node_key(home, 5);
  PeerProcess peer(home, kAlpnNet);
  // Made before the flood, so that sending them is one quick burst, not slowed by the making of
  // each.
  const auto initials = initials_to(peer.addr(), 2000);
  ASSERT_EQ(initials.size(), 2000u);
  Sender sender(peer.addr());
  for (const auto& initial : initials) sender.send(initial);
  EXPECT_TRUE(answers(peer.addr()));
  // 64u << 20 is 67108864 bytes: about 33 KB for each of the 2000 Initials, with the program
  // itself included. It is measured while the child still runs.
  EXPECT_LT(testkit::resident_bytes(std::to_string(peer.pid())), 64u << 20);
}

}  // namespace
}  // namespace mox::net::quic
