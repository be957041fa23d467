/*
 * Checks how stored subnet and roster records feed the exchange and how its results are written
 * back. A test that looks at a change saves a store into a temporary home, runs a hook and loads
 * the store again, so it compares what was saved and not what an object held in memory. The link
 * test joins two such homes with the real exchange, dialer and acceptor running at once. Its
 * second link builds on the first, because the seed adopted in one is what the next one proves.
 */
#include "seedproof_store.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "mox/platform/hex.hpp"
#include "mox/proto/identity.hpp"
#include "mox/store/roster.hpp"
#include "mox/testkit/net_test_support.hpp"
#include "mox/testkit/temp_home.hpp"
#include "mox/testkit/test_transports.hpp"

namespace mox::net::seedproofx {
namespace {

using namespace asio::experimental::awaitable_operators;
using async::Task;
using store::roster::RosterStore;
using store::subnet::SubnetRecord;
using store::subnet::SubnetStore;
using testing::key;
using testing::run;

// Gives the stored form of a seed that the exchange holds as Bytes: hex_of(9) is the text for
// Bytes(20, 9), forty digits long.
std::string hex_of(std::uint8_t b, std::size_t n = 20) {
  return platform::hex::encode(Bytes(n, b));
}

// The previous seed has no epoch of its own in the record. A reader takes it as the one before the
// current, so epoch 3 with a previous seed means that seed belongs to epoch 2.
SubnetRecord subnet_record(std::string name, std::uint8_t seed, std::uint64_t epoch,
                           std::optional<std::string> prev = std::nullopt) {
  return SubnetRecord{std::move(name), hex_of(seed), epoch, std::move(prev), {}, "0", false};
}

// The number picks the same key as in the exchange calls, so member_of(1, ...) is the machine that
// runs with key(1). The lease decides which of two entries for one member wins a merge.
RosterEntry member_of(std::uint8_t who, std::string subnet, std::uint64_t lease = 1,
                      std::string label = "label") {
  return RosterEntry{proto::identity::pubkey_hex(key(who)),
                     std::move(subnet),
                     std::move(label),
                     "machine",
                     std::nullopt,
                     "2024-01-01T00:00:00Z",
                     lease};
}

// ASSERT_TRUE returns from the function it stands in, so these helpers have to return void. A
// failed save marks the test as failed but leaves only write, and the test body goes on.
struct Home : testkit::TempHome {
  void write(const SubnetStore& store) const { ASSERT_TRUE(store.save(*this)); }
  void write(const RosterStore& store) const { ASSERT_TRUE(store.save(*this)); }
};

TEST(SeedProofStore, LocalSubnetsFromTheSubnetRecord) {
  SubnetStore store{{subnet_record("home", 1, 3, hex_of(2)), subnet_record("bad", 1, 3),
                     subnet_record("first", 4, 0, hex_of(2)),
                     subnet_record("odd-prev", 5, 2, "abc")}};
  // Spoilt after the list is built, since subnet_record makes valid hex only. The record is
  // skipped, not kept as a blank, so the results after it move up: subnets[1] below is "first".
  store.subnets[1].seed_hex = "not hex";
  const auto subnets = local_subnets(store);
  ASSERT_EQ(subnets.size(), 3u);
  EXPECT_EQ(subnets[0].name, "home");
  EXPECT_EQ(subnets[0].seed, Bytes(20, 1));
  EXPECT_EQ(subnets[0].epoch, 3u);
  ASSERT_TRUE(subnets[0].previous);
  EXPECT_EQ(subnets[0].previous->seed, Bytes(20, 2));
  EXPECT_EQ(subnets[0].previous->epoch, 2u);
  EXPECT_EQ(subnets[1].name, "first");
  // The record has a previous seed, but at epoch 0 there is no earlier epoch to give it.
  EXPECT_FALSE(subnets[1].previous);
  EXPECT_EQ(subnets[2].name, "odd-prev");
  // Three digits cannot be whole bytes, so the previous seed is dropped. The subnet itself stays,
  // because its current seed is good.
  EXPECT_FALSE(subnets[2].previous);

  Home home;
  const auto hook = local_subnets_hook(home);
  // The hook reads the store at each call: a home without a store gives an empty list, and the
  // same hook sees the record written after it was made.
  EXPECT_TRUE(hook().empty());
  home.write(SubnetStore{{subnet_record("home", 1, 3)}});
  EXPECT_EQ(hook().size(), 1u);
}

TEST(SeedProofStore, AdoptTakesOnlyNewerSeedsOfHeldSubnets) {
  struct Row {
    const char* what;
    std::string subnet;
    Bytes seed;
    std::uint64_t epoch;
    SubnetRecord after;
  };
  // Each row starts from seed 1 at epoch 5 with previous seed 0. Going to epoch 6, the old seed is
  // the one just before and is kept as previous; going to 8, the previous would be epoch 7, whose
  // seed is unknown, so none is kept.
  const Row rows[] = {
      {"the next epoch keeps the old seed as previous", "home", Bytes(20, 9), 6,
       subnet_record("home", 9, 6, hex_of(1))},
      {"a later epoch drops the previous seed", "home", Bytes(20, 9), 8,
       subnet_record("home", 9, 8)},
      {"the same epoch changes nothing", "home", Bytes(20, 9), 5,
       subnet_record("home", 1, 5, hex_of(0))},
      {"an older epoch changes nothing", "home", Bytes(20, 9), 4,
       subnet_record("home", 1, 5, hex_of(0))},
      {"an empty seed changes nothing", "home", Bytes{}, 6, subnet_record("home", 1, 5, hex_of(0))},
      {"a subnet not held is not created", "other", Bytes(20, 9), 6,
       subnet_record("home", 1, 5, hex_of(0))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Home home;
    home.write(SubnetStore{{subnet_record("home", 1, 5, hex_of(0))}});
    StoreHooks hooks(home, "");
    hooks.adopt_seed(row.subnet, row.seed, row.epoch);
    // Compares the whole list, so a subnet created by mistake would show as well as a wrong field.
    EXPECT_EQ(SubnetStore::load(home).subnets, std::vector{row.after});
  }
}

TEST(SeedProofStore, MergeKeepsTheStoresRulesAndDropsStrangeKeys) {
  Home home;
  home.write(RosterStore{{member_of(3, "home", 5, "kept"), member_of(4, "home", 1, "old")}, {}});
  StoreHooks hooks(home, "");
  RosterSnapshot snapshot{{member_of(3, "home", 4, "older"), member_of(4, "home", 2, "newer"),
                           member_of(5, "home"), member_of(6, "home")},
                          {Tombstone{proto::identity::pubkey_hex(key(7)), "home", "t"},
                           Tombstone{"not a key", "home", "t"}}};
  // Has the length of a key in hex, yet the merge has to leave this member out.
  snapshot.members[3].pubkey_hex = std::string(64, 'A');
  hooks.merge_roster(snapshot);
  const auto roster = RosterStore::load(home);
  // Two members are held and four come in. For 3 the held lease 5 beats 4, for 4 the incoming
  // lease 2 beats 1, member 5 is added at the end, and the altered entry is dropped.
  ASSERT_EQ(roster.members.size(), 3u);
  EXPECT_EQ(roster.members[0].label, "kept");
  EXPECT_EQ(roster.members[1].label, "newer");
  EXPECT_EQ(roster.members[2], member_of(5, "home"));
  ASSERT_EQ(roster.tombstones.size(), 1u);
  EXPECT_EQ(roster.tombstones[0].pubkey_hex, proto::identity::pubkey_hex(key(7)));
}

TEST(SeedProofStore, SnapshotHoldsTheVerifiedSubnetsWithTheOwnAddress) {
  Home home;
  const auto own = proto::identity::pubkey_hex(key(1));
  home.write(RosterStore{{member_of(1, "home"), member_of(2, "home"), member_of(2, "work")},
                         {Tombstone{own, "work", "t"}, Tombstone{own, "home", "t"}}});
  StoreHooks hooks(home, own);
  const json::Value addr = json::parse(R"({"id":"x","addrs":[]})").value();
  // The own entry is found by the key given to StoreHooks and gets the address passed here; the
  // other member goes out as stored. Members and tombstones of "work" stay behind, since that
  // subnet is not among the names.
  const auto snapshot = hooks.roster_snapshot({"home"}, addr);
  ASSERT_EQ(snapshot.members.size(), 2u);
  EXPECT_EQ(snapshot.members[0].address, addr);
  EXPECT_EQ(snapshot.members[1], member_of(2, "home"));
  ASSERT_EQ(snapshot.tombstones.size(), 1u);
  EXPECT_EQ(snapshot.tombstones[0].subnet, "home");
  // A null address leaves the own entry without one.
  EXPECT_FALSE(hooks.roster_snapshot({"home"}, nullptr).members[0].address);
  EXPECT_EQ(hooks.admission_policy("home", own), AdmissionPolicy::AllowPrevious);
}

class SeedProofStoreLinks : public ::testing::TestWithParam<testing::Transport> {};

TEST_P(SeedProofStoreLinks, ALinkBringsTheMachineBehindToTheCurrentSeed) {
  async::Runtime runtime;
  auto network = testing::TestNet::make(GetParam());
  auto behind_end = network->endpoint(1);
  auto ahead_end = network->endpoint(2, {std::string(endpoint::kAlpnNet)});
  Home behind, ahead;
  behind.write(SubnetStore{{subnet_record("home", 5, 5)}});
  // The previous seed of the machine ahead, 5 at epoch 5, is the current seed of the one behind.
  // That overlap is what lets the two link at all.
  ahead.write(SubnetStore{{subnet_record("home", 6, 6, hex_of(5))}});
  behind.write(RosterStore{{member_of(1, "home")}, {}});
  ahead.write(RosterStore{{member_of(2, "home")}, {}});
  auto behind_hooks = std::make_shared<StoreHooks>(behind, member_of(1, "").pubkey_hex);
  auto ahead_hooks = std::make_shared<StoreHooks>(ahead, member_of(2, "").pubkey_hex);

  using Both =
      std::tuple<std::optional<std::set<std::string>>, std::optional<std::set<std::string>>>;
  // Makes one complete link. The subnets are read from the homes on every call, so a seed adopted
  // in one link is used in the next, and held drops the connections on return.
  auto link = [&]() -> Both {
    std::vector<endpoint::ConnectionPtr> held;
    auto dial = [&]() -> Task<std::optional<std::set<std::string>>> {
      auto conn = co_await endpoint::dial_net(*behind_end, ahead_end->own_addr());
      held.push_back(conn.value());
      co_return co_await exchange(*conn, key(1), SeedProofRole::Dialer,
                                  local_subnets_hook(behind)(), behind_hooks,
                                  endpoint::to_json(behind_end->own_addr()));
    };
    auto accept = [&]() -> Task<std::optional<std::set<std::string>>> {
      auto conn = co_await ahead_end->accept(std::string(endpoint::kAlpnNet));
      held.push_back(conn.value());
      co_return co_await exchange(*conn, key(2), SeedProofRole::Acceptor,
                                  local_subnets_hook(ahead)(), ahead_hooks,
                                  endpoint::to_json(ahead_end->own_addr()));
    };
    return run(runtime, [&]() -> Task<Both> { co_return co_await (dial() && accept()); }());
  };

  const std::set<std::string> home{"home"};
  // The dialer's outcome comes first. The machine ahead also proves its previous seed, which is
  // current for the one behind, so that side gets "home". In return it sees its previous seed
  // proved and gets an empty set, which unlike nullopt means that the exchange went through.
  EXPECT_EQ(link(), (Both{home, std::set<std::string>{}}));
  // Epoch 6 follows 5 directly, so the old seed stays as previous and the record equals the one
  // held ahead.
  EXPECT_EQ(SubnetStore::load(behind).subnets, std::vector{subnet_record("home", 6, 6, hex_of(5))});
  // The machine ahead has heard of the one behind; not yet the reverse, since
  // it was proved only the previous seed.
  const auto ahead_roster = RosterStore::load(ahead);
  ASSERT_EQ(ahead_roster.members.size(), 2u);
  EXPECT_EQ(ahead_roster.members[1].address, endpoint::to_json(behind_end->own_addr()));
  EXPECT_EQ(RosterStore::load(behind).members.size(), 1u);

  // Now both hold the current seed and prove it.
  EXPECT_EQ(link(), (Both{home, home}));
  const auto behind_roster = RosterStore::load(behind);
  ASSERT_EQ(behind_roster.members.size(), 2u);
  EXPECT_EQ(behind_roster.members[1].pubkey_hex, member_of(2, "").pubkey_hex);
  // The stored entries had no address; this one was filled in by the sender's own snapshot and
  // came over with the roster.
  EXPECT_EQ(behind_roster.members[1].address, endpoint::to_json(ahead_end->own_addr()));
}

INSTANTIATE_TEST_SUITE_P(Transports, SeedProofStoreLinks, ::testing::ValuesIn(testing::kTransports),
                         testing::transport_name);

}  // namespace
}  // namespace mox::net::seedproofx
