/*
 * Runs whole exchanges between two endpoints, once per transport, and compares what each side ends
 * with and what its hooks were asked to do. A Side gives the subnets and policy of one end and an
 * Expect its result; the fixture's exchange dials and accepts at the same time, and check compares
 * one end with its Expect. Endpoint 1 is the dialer with key 1 and endpoint 2 the acceptor with
 * key 2, and the expected peer ids rely on that pairing.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "mox/testkit/net_test_support.hpp"
#include "mox/testkit/recording_hooks.hpp"
#include "mox/testkit/test_transports.hpp"
#include "seedproofx.hpp"

namespace mox::net::seedproofx {
namespace {

using namespace asio::experimental::awaitable_operators;
using async::Task;
using testing::id;
using testing::key;
using testing::Names;
using testing::RecordingHooks;
using testing::run;
using testing::snapshot_of;
using testing::subnets_of;

Bytes seed(std::uint8_t n) { return Bytes(20, n); }

LocalSubnet current(std::string name, std::uint8_t s, std::uint64_t epoch) {
  return {std::move(name), seed(s), epoch, std::nullopt};
}

// One epoch on: seed `s` now, seed `prev` the epoch before.
LocalSubnet rotated(std::string name, std::uint8_t s, std::uint64_t epoch, std::uint8_t prev) {
  // The previous seed has to sit exactly one epoch back to match a peer that has not rotated:
  // rotated("a", 6, 6, 5) pairs with current("a", 5, 5).
  return {std::move(name), seed(s), epoch, PreviousSeed{seed(prev), epoch - 1}};
}

struct Side {
  std::vector<LocalSubnet> subnets;
  std::optional<AdmissionPolicy> policy;  // none: no hooks
};

// What one side is expected to end with.
struct Expect {
  // None means nothing was admitted; an empty set means the peer proved only previous seeds.
  std::optional<Names> outcome;
  std::vector<Names> snapshot_calls;  // the verified sets given, one per call
  std::vector<Names> merges;          // the subnets of each merged snapshot
  std::vector<SeedRecord> adopted;
  // One call per shared subnet, whatever the proof gave.
  std::size_t policy_calls = 0;
};

class SeedProofLinks : public ::testing::TestWithParam<testing::Transport> {
 protected:
  struct Ended {
    std::optional<Names> dialer, acceptor;
  };

  std::shared_ptr<RecordingHooks> hooks_for(const Side& side, std::uint8_t who) {
    // Null hooks make the exchange skip the roster and seed steps, and check then compares the
    // outcome alone.
    if (!side.policy) return nullptr;
    // No scenario holds "z", so it must not turn up in a merge.
    return std::make_shared<RecordingHooks>(*side.policy, snapshot_of(key(who), {"a", "b", "z"}));
  }

  // Both sides over one mesh link; the connections stay open until both end.
  Ended exchange(const Side& dialer, const Side& acceptor, HooksPtr dialer_hooks,
                 HooksPtr acceptor_hooks) {
    // Each coroutine's own conn goes when that side is done; these copies last until both are, so
    // the slower side can still read.
    endpoint::ConnectionPtr held_dialer, held_acceptor;
    auto dial = [&]() -> Task<std::optional<Names>> {
      auto conn = co_await endpoint::dial_net(*dialer_end_, acceptor_end_->own_addr());
      if (!conn) co_return std::nullopt;
      held_dialer = *conn;
      co_return co_await seedproofx::exchange(*conn, key(1), SeedProofRole::Dialer, dialer.subnets,
                                              dialer_hooks,
                                              endpoint::to_json(dialer_end_->own_addr()));
    };
    auto accept = [&]() -> Task<std::optional<Names>> {
      auto conn = co_await acceptor_end_->accept(std::string(endpoint::kAlpnNet));
      if (!conn) co_return std::nullopt;
      held_acceptor = *conn;
      co_return co_await seedproofx::exchange(*conn, key(2), SeedProofRole::Acceptor,
                                              acceptor.subnets, acceptor_hooks,
                                              endpoint::to_json(acceptor_end_->own_addr()));
    };
    auto [d, a] =
        run(runtime_, [&]() -> Task<std::tuple<std::optional<Names>, std::optional<Names>>> {
          // The && operator runs both coroutines together and gives both results. Run one after
          // the other, the first would wait for a peer that had not started.
          co_return co_await (dial() && accept());
        }());
    return {d, a};
  }

  static void check(const char* side, const std::optional<Names>& outcome,
                    const std::shared_ptr<RecordingHooks>& hooks, const Expect& expect,
                    const std::string& peer_hex) {
    SCOPED_TRACE(side);
    EXPECT_EQ(outcome, expect.outcome);
    if (!hooks) return;
    const auto calls = hooks->calls();
    EXPECT_EQ(calls.snapshot_calls, expect.snapshot_calls);
    std::vector<Names> merges;
    // Only the subnet names are kept here; whole entries are compared in a later test.
    for (const auto& snapshot : calls.merged) merges.push_back(subnets_of(snapshot));
    EXPECT_EQ(merges, expect.merges);
    EXPECT_EQ(calls.adopted, expect.adopted);
    EXPECT_EQ(calls.policy_calls.size(), expect.policy_calls);
    // Each recorded call ends with a space and the peer's id, so this shows that the policy was
    // asked about the other end and not about ourselves.
    for (const auto& call : calls.policy_calls) EXPECT_TRUE(call.ends_with(" " + peer_hex)) << call;
  }

  // Members are destroyed in reverse order: the endpoints first, then the network they came from,
  // and the runtime last.
  async::Runtime runtime_;
  std::unique_ptr<testing::TestNet> network_ = testing::TestNet::make(GetParam());
  testing::TestEndpointPtr dialer_end_ = network_->endpoint(1);
  testing::TestEndpointPtr acceptor_end_ = network_->endpoint(2, {std::string(endpoint::kAlpnNet)});
};

TEST_P(SeedProofLinks, Scenarios) {
  using enum AdmissionPolicy;
  const Names a{"a"}, ab{"a", "b"}, none{};
  struct Row {
    const char* what;
    Side dialer, acceptor;
    Expect at_dialer, at_acceptor;
  };
  // In the second row the acceptor sends proofs for epochs 6 and 5, so the dialer at 5 verifies it
  // on its current seed. The dialer proves only 5, the acceptor's previous seed, so the acceptor
  // ends with an empty set and sends seed 6, which the dialer adopts because 6 is above 5. The
  // third row is its mirror. Where one side refuses or has no hooks, the other still makes its
  // snapshot call but merges nothing, because no body comes back.
  const Row rows[] = {
      {"same seeds",
       {{current("a", 1, 5), current("b", 2, 3)}, AllowPrevious},
       {{current("b", 2, 3), current("a", 1, 5)}, AllowPrevious},
       {ab, {ab}, {ab}, {}, 2},
       {ab, {ab}, {ab}, {}, 2}},
      {"the dialer one epoch behind",
       {{current("a", 5, 5)}, AllowPrevious},
       {{rotated("a", 6, 6, 5)}, AllowPrevious},
       {a, {a}, {a}, {{"a", seed(6), 6}}, 1},
       {none, {none}, {a}, {}, 1}},
      {"the dialer one epoch ahead",
       {{rotated("a", 6, 6, 5)}, AllowPrevious},
       {{current("a", 5, 5)}, AllowPrevious},
       {none, {none}, {a}, {}, 1},
       {a, {a}, {a}, {{"a", seed(6), 6}}, 1}},
      {"current only refuses the one behind",
       {{current("a", 5, 5)}, AllowPrevious},
       {{rotated("a", 6, 6, 5)}, CurrentOnly},
       {a, {a}, {}, {}, 1},
       {std::nullopt, {}, {}, {}, 1}},
      {"deny refuses a valid current proof",
       {{current("a", 1, 5)}, AllowPrevious},
       {{current("a", 1, 5)}, Deny},
       {a, {a}, {}, {}, 1},
       {std::nullopt, {}, {}, {}, 1}},
      {"no hooks on the dialer",
       {{current("a", 1, 5)}, std::nullopt},
       {{current("a", 1, 5)}, AllowPrevious},
       {a, {}, {}, {}, 0},
       {a, {a}, {}, {}, 1}},
      {"no hooks on the acceptor",
       {{current("a", 1, 5)}, AllowPrevious},
       {{current("a", 1, 5)}, std::nullopt},
       {a, {a}, {}, {}, 1},
       {a, {}, {}, {}, 0}},
      {"the acceptor holds none of the offered subnets",
       {{current("a", 1, 5)}, AllowPrevious},
       {{current("b", 1, 5)}, AllowPrevious},
       {std::nullopt, {}, {}, {}, 0},
       {std::nullopt, {}, {}, {}, 0}},
      {"a peer that proved nothing",
       {{current("a", 1, 5)}, AllowPrevious},
       {{current("a", 2, 5)}, AllowPrevious},
       {std::nullopt, {}, {}, {}, 1},
       {std::nullopt, {}, {}, {}, 1}},
      {"one subnet proved, another not",
       {{current("a", 1, 5), current("b", 2, 5)}, AllowPrevious},
       {{current("a", 1, 5), current("b", 3, 5)}, AllowPrevious},
       {a, {a}, {a}, {}, 2},
       {a, {a}, {a}, {}, 2}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // New hooks for each row, so that calls recorded in one do not count in the next.
    auto dialer_hooks = hooks_for(row.dialer, 1);
    auto acceptor_hooks = hooks_for(row.acceptor, 2);
    const auto ended = exchange(row.dialer, row.acceptor, dialer_hooks, acceptor_hooks);
    // The peer of the dialer is endpoint 2 and that of the acceptor endpoint 1.
    check("dialer", ended.dialer, dialer_hooks, row.at_dialer, endpoint::id_hex(id(2)));
    check("acceptor", ended.acceptor, acceptor_hooks, row.at_acceptor, endpoint::id_hex(id(1)));
  }
}

TEST_P(SeedProofLinks, MergedEntriesAreThePeersAndTheOwnAddressIsGiven) {
  const Side side{{current("a", 1, 5)}, AdmissionPolicy::AllowPrevious};
  auto dialer_hooks = hooks_for(side, 1);
  auto acceptor_hooks = hooks_for(side, 2);
  exchange(side, side, dialer_hooks, acceptor_hooks);
  const auto at_dialer = dialer_hooks->calls();
  const auto at_acceptor = acceptor_hooks->calls();
  ASSERT_EQ(at_dialer.merged.size(), 1u);
  // The peer's hooks were given entries for a, b and z, but only a is shared and proved, so only a
  // may be merged, under the peer's key.
  EXPECT_EQ(at_dialer.merged[0], snapshot_of(key(2), {"a"}));
  EXPECT_EQ(at_acceptor.merged[0], snapshot_of(key(1), {"a"}));
  EXPECT_EQ(at_dialer.addrs_given, std::vector{endpoint::to_json(dialer_end_->own_addr())});
}

TEST_P(SeedProofLinks, AnOversizedRosterIsNotSentAndTheLinkStaysAdmitted) {
  RosterSnapshot huge;
  // The three long fields alone take 2000 * (64 + 1 + 40) = 210000 bytes, well over the 65536
  // limit.
  for (int i = 0; i < 2000; ++i)
    huge.members.push_back({std::string(64, 'a'), "a", std::string(40, 'x'), "", {}, "", 1});
  ASSERT_GT(encode_roster(huge.members, huge.tombstones).size(), kMaxMessage);
  auto dialer_hooks = std::make_shared<RecordingHooks>(AdmissionPolicy::AllowPrevious, huge);
  auto acceptor_hooks = hooks_for({{}, AdmissionPolicy::AllowPrevious}, 2);
  // Carries no policy because exchange reads only its subnets; the hooks are passed separately.
  const Side side{{current("a", 1, 5)}, {}};
  const auto ended = exchange(side, side, dialer_hooks, acceptor_hooks);
  EXPECT_EQ(ended.dialer, Names{"a"});
  EXPECT_EQ(ended.acceptor, Names{"a"});
  // write_msg refuses the dialer's roster, so the dialer skips its remaining steps and ends its
  // sending. The acceptor then finds no body to merge, and the dialer never reads the one the
  // acceptor sends. The outcome was settled before that, so both still hold a.
  EXPECT_TRUE(acceptor_hooks->calls().merged.empty());
  EXPECT_TRUE(dialer_hooks->calls().merged.empty());
  EXPECT_TRUE(acceptor_hooks->calls().adopted.empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, SeedProofLinks, ::testing::ValuesIn(testing::kTransports),
                         testing::transport_name);

}  // namespace
}  // namespace mox::net::seedproofx
