/*
 * Runs pair-join requests end to end: a child process holds the seed, a NetHost sits on a QUIC
 * test network, and a broker served from a temporary home takes the request from a frame client.
 * The fixture members build on one another in declaration order, so that order is part of the
 * setup. One test loads the stores back from the joining home after a success; the other checks
 * that a refused code leaves no subnet or roster file there.
 */
#include <gtest/gtest.h>

#include "mox/net/net_host.hpp"
#include "mox/platform/hex.hpp"
#include "mox/platform/text_file.hpp"
#include "mox/store/peer_addresses.hpp"
#include "mox/store/roster.hpp"
#include "mox/store/subnet.hpp"
#include "mox/testkit/frame_client.hpp"
#include "mox/testkit/pairing_frames.hpp"
#include "mox/testkit/record_child.hpp"
#include "mox/testkit/served_broker.hpp"
#include "mox/testkit/temp_home.hpp"
#include "mox/testkit/test_transports.hpp"
#include "pairing_host.hpp"

namespace mox::programs {
// The path of quic_seed_holder in this build.
extern const char* const quic_seed_holder;
}  // namespace mox::programs

// A pair-join through a real broker over QUIC, to a seed holder in a process
// of its own that pairs with the code "tulip-42".
namespace mox::net::nethost {
namespace {

using wire::client::FrameClient;

class SeedHolderProcess : public testing::RecordChild {
 public:
  // With the node key of id(who) placed in `home`.
  SeedHolderProcess(const store::Home& home, std::uint8_t who)
      : RecordChild(programs::quic_seed_holder, args_of(home, who)) {}

 private:
  // Evaluated as an argument of the base constructor, so the node key is in the home before
  // RecordChild is constructed.
  static std::vector<std::string> args_of(const store::Home& home, std::uint8_t who) {
    testing::place_node_key(home, who);
    return {home.root().string(), "tulip-42"};
  }
};

// A missing reply throws, which ends the test there instead of reading through an empty optional.
record::json::Value reply_of(const std::optional<wire::frame::Envelope>& envelope) {
  if (!envelope) throw std::runtime_error("no reply");
  return envelope->payload;
}

class QuicPairJoin : public ::testing::Test {
 protected:
  // Called from the initializer of host_, so home_ and network_, which it reads, must be declared
  // above that member.
  std::shared_ptr<NetHost> make_host() {
    pairhost::Config config{home_};
    // Bounds far above a ceremony on loopback, even under a sanitizer.
    config.timers.ceremony = std::chrono::seconds(30);
    config.timers.before_retry = std::chrono::milliseconds(20);
    // Fixed time and machine facts keep the ceremony's inputs the same on whatever machine runs
    // the test.
    config.clock = [] { return std::uint64_t{3000}; };
    config.machine_label = [] { return std::optional<std::string>("desk"); };
    config.machine_id = [] { return std::optional<std::string>("mid-1"); };
    return std::make_shared<NetHost>(
        Options{.endpoint = network_->endpoint(1), .pair_join = pairhost::pair_join_run(config)});
  }

  record::json::Value pair_join(const endpoint::PeerAddr& responder, std::string code) {
    brain_.send("pair-join", {{"subnet", "home"},
                              {"code", std::move(code)},
                              {"responder_addr", endpoint::to_json(responder)}});
    return reply_of(brain_.next_of("pair-joined"));
  }

  testkit::TempHome holder_home_;
  // Declared after its home, which must exist when the key is placed and, as members are destroyed
  // in reverse, outlives this object.
  SeedHolderProcess holder_{holder_home_, 9};
  testkit::TempHome home_;
  std::unique_ptr<testing::TestNet> network_ = testing::TestNet::make(testing::Transport::Quic);
  std::shared_ptr<NetHost> host_ = make_host();
  testkit::ServedBroker served_ = testkit::ServedBroker::serve({.home = home_, .net_host = host_});
  FrameClient brain_{served_.pipe};
};

TEST_F(QuicPairJoin, JoinsTheSeedHolderAndRecordsItAndTheSubnet) {
  EXPECT_EQ(holder_.addr().id, testing::id(9)) << "the holder's id is its home's node key";
  const auto joined = pair_join(holder_.addr(), "tulip-42");
  EXPECT_EQ(joined["ok"], true) << joined;
  EXPECT_EQ(joined["detail"], "joined subnet 'home'");

  const auto holder_hex = proto::identity::pubkey_hex(testing::key(9));
  const auto addr_json = endpoint::to_json(holder_.addr());
  const auto addrs = store::peer_addresses::PeerAddrStore::load(home_).addrs;
  // Asserted, not expected, because the at() below would throw on a missing key.
  ASSERT_TRUE(addrs.contains(holder_hex))
      << platform::text_file::read(home_.peer_addresses_path()).value_or("(none)");
  EXPECT_EQ(addrs.at(holder_hex), addr_json);
  const auto subnets = store::subnet::SubnetStore::load(home_);
  ASSERT_NE(subnets.find("home"), nullptr);
  // The child is given only its home and the code, so this seed has to match the one the holder
  // program uses by itself.
  EXPECT_EQ(subnets.find("home")->seed_hex, platform::hex::encode(pairing::testing::seed_of(7)));
  auto roster = store::roster::RosterStore::load(home_);
  const auto* holder = roster.find("home", holder_hex);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->address, addr_json);
  // The joiner is listed beside the holder: key 1 belongs to endpoint 1, which make_host gives to
  // the host.
  EXPECT_NE(roster.find("home", proto::identity::pubkey_hex(testing::key(1))), nullptr);
  EXPECT_EQ(host_->conn_count(), 0u);  // the ceremony's connection is not a link
}

TEST_F(QuicPairJoin, AWrongCodeIsRefusedAndSavesNothing) {
  const auto refused = pair_join(holder_.addr(), "another-code");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["class"], "wrong-code") << refused;
  // Each test gets a new fixture with its own home, so a file found here would come from this
  // refused attempt.
  EXPECT_FALSE(platform::text_file::exists(home_.subnet_path()));
  EXPECT_FALSE(platform::text_file::exists(home_.roster_path()));
}

}  // namespace
}  // namespace mox::net::nethost
