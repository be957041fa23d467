/*
 * Checks how a joiner finds a seed holder: first the pure parts, that is the ids, the derived
 * endpoint key, the reply length and the error texts, then probe() and meet() over an in-process
 * network. In the network tests a MeetListener plays the holder under an id derived from a subnet
 * and a step, and answers with prepared bytes, late or not at all. The joiner's endpoint probes
 * it, and the address in the reply leads to a second endpoint, whose id shows that the meeting
 * reached the right place.
 */
#include "meet.hpp"

#include <gtest/gtest.h>

#include "mox/proto/crypto.hpp"
#include "mox/testkit/in_process.hpp"
#include "mox/testkit/meet_holder.hpp"
#include "mox/testkit/net_test_support.hpp"
#include "rendezvous.hpp"

namespace mox::net::meet {

// GoogleTest finds this by argument-dependent lookup, so it stands outside the unnamed namespace;
// failed comparisons then print the error's text.
void PrintTo(const MeetError& error, std::ostream* out) { *out << error.to_string(); }

namespace {

using async::Task;
using endpoint::Bytes;
using endpoint::PeerAddr;
using net::testing::derived_id;
using net::testing::MeetListener;
using net::testing::reply_of;
using std::chrono::milliseconds;

// The id as the digest defines it, written out byte by byte.
rendezvous::RendezvousId id_by_hand(std::string_view subnet, std::uint64_t step) {
  const std::string_view label = "mox-core/pair/rendezvous-id/v1";
  Bytes input(label.begin(), label.end());
  // Shifts of 24, 16, 8 and 0 write the length big-endian, so "home" gives 0, 0, 0, 4. Doing it
  // without the library's helpers keeps a mistake in them from cancelling out in the comparison.
  for (int s = 24; s >= 0; s -= 8) input.push_back(static_cast<std::uint8_t>(subnet.size() >> s));
  input.insert(input.end(), subnet.begin(), subnet.end());
  for (int s = 56; s >= 0; s -= 8) input.push_back(static_cast<std::uint8_t>(step >> s));
  return proto::crypto::sha256(input);
}

TEST(Rendezvous, IdsAreTheLabelledDigestOfNameAndStep) {
  EXPECT_EQ(rendezvous::rendezvous_id("home", 57000000), id_by_hand("home", 57000000));
  EXPECT_EQ(rendezvous::rendezvous_id("", 0), id_by_hand("", 0));
  // Names are hashed as they are spelled, so a change of case alone gives another id.
  EXPECT_NE(rendezvous::rendezvous_id("home", 1), rendezvous::rendezvous_id("Home", 1));
  EXPECT_NE(rendezvous::rendezvous_id("home", 1), rendezvous::rendezvous_id("home", 2));
}

TEST(Rendezvous, TheWindowIsTheStepBeforeAtAndAfterNeverBelowZero) {
  const auto w = rendezvous::window("home", 100);
  EXPECT_EQ(w[0], rendezvous::rendezvous_id("home", 99));
  EXPECT_EQ(w[1], rendezvous::rendezvous_id("home", 100));
  EXPECT_EQ(w[2], rendezvous::rendezvous_id("home", 101));
  const auto zero = rendezvous::window("home", 0);
  EXPECT_EQ(zero[0], rendezvous::rendezvous_id("home", 0));
  EXPECT_EQ(zero[1], rendezvous::rendezvous_id("home", 0));
  EXPECT_EQ(zero[2], rendezvous::rendezvous_id("home", 1));
}

// Label and digest are spelled out here, so a change to either in the derivation fails this test.
// Both sides have to derive the same key from an id, or the joiner would look for an endpoint that
// nobody holds.
TEST(Rendezvous, TheDerivedKeyIsSeededByTheLabelledDigestOfTheId) {
  const auto id = rendezvous::rendezvous_id("home", 5);
  const std::string_view label = "mox-core/pair/rendezvous-endpoint";
  Bytes input(label.begin(), label.end());
  input.insert(input.end(), id.begin(), id.end());
  const auto key = derived_endpoint_key(id);
  EXPECT_EQ(key.seed(), proto::crypto::sha256(input));
  EXPECT_EQ(key.public_key(),
            proto::identity::from_seed(proto::crypto::sha256(input)).public_key());
}

TEST(MeetReply, TheLengthIsCheckedBeforeTheBody) {
  struct Row {
    std::array<std::uint8_t, 4> bytes;
    // Empty where the length must be refused. 4096 is the largest accepted and 4097 the first
    // refused; 0 passes this check, and an empty reply fails only later, when the address is
    // decoded.
    std::optional<std::uint32_t> length;
  };
  const Row rows[] = {
      {{0, 0, 0, 0}, 0},
      {{0, 0, 0x10, 0x00}, 4096},
      {{0, 0, 0x10, 0x01}, std::nullopt},
      {{0xff, 0xff, 0xff, 0xff}, std::nullopt},
  };
  for (const auto& row : rows) {
    auto length = reply_length(row.bytes);
    if (row.length) {
      EXPECT_EQ(length, *row.length);
    } else {
      ASSERT_FALSE(length);
      // Rebuilds the announced number, because the error text must show it unsigned: four bytes of
      // 0xff read as 4294967295.
      const std::uint32_t n = (std::uint32_t{row.bytes[0]} << 24) |
                              (std::uint32_t{row.bytes[1]} << 16) |
                              (std::uint32_t{row.bytes[2]} << 8) | row.bytes[3];
      EXPECT_EQ(length.error(), MeetError::protocol("meet reply too large: " + std::to_string(n)));
    }
  }
}

TEST(MeetReply, ErrorsShowTheirKind) {
  EXPECT_EQ(MeetError::protocol("meet probe timed out").to_string(),
            "rendezvous meet protocol error: meet probe timed out");
  EXPECT_EQ(
      MeetError::endpoint(endpoint::EndpointError::connect("no route").to_string()).to_string(),
      "rendezvous meet: connect failed: no route");
}

class MeetTest : public ::testing::Test {
 protected:
  // Declared before the endpoints because they are created from it, and members are initialised in
  // the order of declaration.
  std::shared_ptr<inproc::Network> network_ = inproc::Network::create();
  std::shared_ptr<inproc::InProcessEndpoint> own_ =
      network_->endpoint({net::testing::id(1), {net::testing::ip("127.0.0.1:6001")}, {}});
  // Where the answering seed holder takes the ceremony.
  std::shared_ptr<inproc::InProcessEndpoint> pairing_ =
      network_->endpoint({net::testing::id(2),
                          {net::testing::ip("127.0.0.1:6002")},
                          {std::string(endpoint::kAlpnPair)}});
  async::Runtime runtime_;

  // The listener is a local, so it answers for the whole of the run and is gone when the result is
  // returned. The probed address holds an id and no socket addresses, so the network has to find
  // the holder by id alone.
  [[nodiscard]] MeetResult<PeerAddr> probe_of(const MeetListener::Options& options) {
    MeetListener holder(*network_, options);
    return net::testing::run(runtime_, probe(own_, PeerAddr{options.id, {}}));
  }

  // Starts no holder of its own; a test sets up its listeners first and keeps them alive across
  // the call.
  [[nodiscard]] MeetResult<endpoint::ConnectionPtr> meet_at(std::uint64_t step,
                                                            MeetOptions options = {}) {
    return net::testing::run(runtime_, meet(own_, "home", step, options));
  }
};

TEST_F(MeetTest, AProbeSendsOneByteAndReadsTheAddressThenClosesWithMet) {
  const auto id = derived_id("home", 7);
  MeetListener holder(*network_, {id, reply_of(pairing_->own_addr())});
  auto found = net::testing::run(runtime_, probe(own_, PeerAddr{id, {}}));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*found, pairing_->own_addr());
  EXPECT_EQ(holder.probes(), std::vector<bool>{true});
  // The holder may notice the close only after the probe has returned, so the test waits for it
  // instead of looking once. Seen from the holder, the side that closed is the peer.
  ASSERT_TRUE(testkit::eventually([&] { return holder.closes().size() == 1; }));
  const auto closed = holder.closes()[0];
  EXPECT_EQ(closed.origin, endpoint::CloseReason::Origin::Peer);
  EXPECT_EQ(closed.code, 0u);
  EXPECT_EQ(closed.reason, (Bytes{'m', 'e', 't'}));
}

TEST_F(MeetTest, RepliesThatAreNoAddressFailByTheirStep) {
  const std::string addr_json = record::json::dump_compact(endpoint::to_json(pairing_->own_addr()));
  // Spaces are JSON whitespace: an address padded to the largest reply.
  const std::string largest = addr_json + std::string(4096 - addr_json.size(), ' ');
  struct Row {
    Bytes reply;
    std::string error_start;  // empty: the address
  };
  // A second argument to reply_of announces a length that differs from the text. The last row
  // promises 40 bytes and delivers 5, so the body read fails, while two bytes alone do not even
  // complete the length. The empty reply and the bad id arrive whole and fail only in decoding.
  const Row rows[] = {
      {reply_of(largest), ""},         {reply_of("", 4097), "meet reply too large: 4097"},
      {reply_of(""), "decode addr: "}, {reply_of("{\"id\":\"zz\",\"addrs\":[]}"), "decode addr: "},
      {Bytes{0, 0}, "read len: "},     {reply_of("{\"id\"", 40), "read addr: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error_start);
    auto found = probe_of({derived_id("home", 7), row.reply});
    if (row.error_start.empty()) {
      ASSERT_TRUE(found) << found.error().to_string();
      EXPECT_EQ(*found, pairing_->own_addr());
      continue;
    }
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, MeetError::Kind::Protocol);
    // Only the start is compared, since what follows comes from the stream or the JSON parser.
    EXPECT_TRUE(found.error().text.starts_with(row.error_start)) << found.error().text;
  }
}

TEST_F(MeetTest, ASeedHolderOneStepEitherWayIsFound) {
  // Each pass has a single holder, one step behind, level or one ahead of the joiner's 100, so
  // success depends on that one id being in the window.
  for (const std::uint64_t at : {99u, 100u, 101u}) {
    SCOPED_TRACE(at);
    MeetListener holder(*network_, {derived_id("home", at), reply_of(pairing_->own_addr())});
    auto met = meet_at(100);
    ASSERT_TRUE(met) << met.error().to_string();
    EXPECT_EQ((*met)->remote_id(), pairing_->id());
  }
  // At step 0 the window is 0, 0, 1.
  MeetListener holder(*network_, {derived_id("home", 1), reply_of(pairing_->own_addr())});
  EXPECT_TRUE(meet_at(0));
}

TEST_F(MeetTest, TheFirstAnswerWinsWithoutWaitingForTheOthers) {
  MeetListener silent_before(*network_, {derived_id("home", 99), {}, {}, false});
  MeetListener late(*network_,
                    {derived_id("home", 100), reply_of(pairing_->own_addr()), milliseconds(1000)});
  MeetListener silent_after(*network_, {derived_id("home", 101), {}, {}, false});
  const auto began = async::Clock::now();
  auto met = meet_at(100);
  const auto took = async::Clock::now() - began;
  ASSERT_TRUE(met) << met.error().to_string();
  EXPECT_EQ((*met)->remote_id(), pairing_->id());
  // The lower bound shows that the answer came from the delayed holder; the upper one shows that
  // the meeting did not sit out the two silent ones.
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, milliseconds(6000));  // the silent two would take 7 s
}

TEST_F(MeetTest, WhenEveryProbeFailsTheErrorIsTheLastToFinish) {
  const MeetOptions bound{milliseconds(500)};
  {
    MeetListener a(*network_, {derived_id("home", 99), {}, {}, false});
    MeetListener b(*network_, {derived_id("home", 100), {}, {}, false});
    MeetListener c(*network_, {derived_id("home", 101), {}, {}, false});
    const auto began = async::Clock::now();
    auto met = meet_at(100, bound);
    const auto took = async::Clock::now() - began;
    ASSERT_FALSE(met);
    EXPECT_EQ(met.error(), MeetError::protocol("meet probe timed out"));
    EXPECT_GE(took, milliseconds(500));
    // Three time-outs of 500 ms in a row would take 1500 ms, so staying below 1400 ms shows that
    // the probes overlap.
    EXPECT_LT(took, milliseconds(1400));  // together, not one after another
  }
  {
    // Nobody under step 99: its connect fails at once, before the time-outs.
    MeetListener b(*network_, {derived_id("home", 100), {}, {}, false});
    MeetListener c(*network_, {derived_id("home", 101), {}, {}, false});
    auto met = meet_at(100, bound);
    ASSERT_FALSE(met);
    // The failed connect is the first to end but must not be the error returned; the time-outs end
    // after it and decide the result.
    EXPECT_EQ(met.error(), MeetError::protocol("meet probe timed out"));
  }
  // Nobody at all: every connect fails.
  auto met = meet_at(100, bound);
  ASSERT_FALSE(met);
  EXPECT_EQ(met.error().kind, MeetError::Kind::Endpoint);
  EXPECT_TRUE(met.error().to_string().starts_with("rendezvous meet: connect failed: "))
      << met.error().to_string();
}

TEST_F(MeetTest, AnAnswerThatCannotBeConnectedFailsTheMeet) {
  const PeerAddr nowhere{net::testing::id(9), {net::testing::ip("127.0.0.1:6009")}};
  // The probe itself succeeds here and yields a well-formed address, but no endpoint was created
  // for id 9. The failure therefore comes from the connection that follows, and the meeting
  // reports it as an Endpoint error.
  MeetListener holder(*network_, {derived_id("home", 100), reply_of(nowhere)});
  auto met = meet_at(100);
  ASSERT_FALSE(met);
  EXPECT_EQ(met.error().kind, MeetError::Kind::Endpoint);
  EXPECT_TRUE(met.error().text.starts_with("connect failed: ")) << met.error().text;
}

}  // namespace
}  // namespace mox::net::meet
