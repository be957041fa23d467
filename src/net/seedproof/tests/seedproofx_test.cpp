#include "seedproofx.hpp"

#include <gtest/gtest.h>

#include "mox/net/in_process_stream.hpp"
#include "mox/testkit/net_test_support.hpp"

namespace mox::net::seedproofx {
namespace {

using testing::key;
using testing::run;

LocalSubnet subnet(std::string name, std::uint8_t seed, std::uint64_t epoch,
                   std::optional<std::uint8_t> previous = std::nullopt) {
  LocalSubnet out{std::move(name), Bytes(20, seed), epoch, std::nullopt};
  if (previous) out.previous = PreviousSeed{Bytes(20, *previous), epoch - 1};
  return out;
}

SharedSubnet shared(const LocalSubnet& local) {
  Nonce dn{}, an{};
  dn.fill(1);
  an.fill(2);
  return shared_contexts({local.name}, open_local_map({local}), key(1), key(2), dn, an)
      .value()
      .front();
}

TEST(SeedProofExchange, AdmissionTable) {
  using enum Admission;
  struct Row {
    std::optional<AdmissionPolicy> policy;
    Admission current, previous_only, neither;
  };
  const Row rows[] = {
      {std::nullopt, Accept, AcceptPrevious, Reject},
      {AdmissionPolicy::AllowPrevious, Accept, AcceptPrevious, Reject},
      {AdmissionPolicy::Deny, Reject, Reject, Reject},
      {AdmissionPolicy::CurrentOnly, Accept, Reject, Reject},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(admission(true, false, row.policy), row.current);
    EXPECT_EQ(admission(true, true, row.policy), row.current);
    EXPECT_EQ(admission(false, true, row.policy), row.previous_only);
    EXPECT_EQ(admission(false, false, row.policy), row.neither);
  }
}

TEST(SeedProofExchange, ProofListsAndTheirCheckByEpoch) {
  const auto ahead = shared(subnet("a", 6, 6, 5));  // seed 6 at epoch 6, seed 5 at epoch 5
  const auto behind = shared(subnet("a", 5, 5));
  const auto dialer_list = build_proof_list(ahead, SeedProofRole::Dialer);
  ASSERT_EQ(dialer_list.size(), 2u);
  EXPECT_EQ(dialer_list[0].epoch, 6u);
  EXPECT_EQ(dialer_list[1].epoch, 5u);
  EXPECT_EQ(build_proof_list(behind, SeedProofRole::Dialer).size(), 1u);

  EXPECT_EQ(check_proofs(ahead, dialer_list, SeedProofRole::Dialer), (Proved{true, true}));
  EXPECT_EQ(check_proofs(behind, dialer_list, SeedProofRole::Dialer), (Proved{true, false}));
  EXPECT_EQ(check_proofs(ahead, dialer_list, SeedProofRole::Acceptor), (Proved{false, false}));
  EXPECT_EQ(
      check_proofs(ahead, build_proof_list(behind, SeedProofRole::Dialer), SeedProofRole::Dialer),
      (Proved{false, true}));
  // The right tag under another epoch proves nothing.
  auto moved = dialer_list;
  moved[0].epoch = 5;
  moved.pop_back();
  EXPECT_EQ(check_proofs(ahead, moved, SeedProofRole::Dialer), (Proved{false, false}));
}

TEST(SeedProofExchange, OutcomeRecordsAndWhatOfThePeerMayBeTaken) {
  EXPECT_EQ(outcome({}), std::nullopt);
  EXPECT_EQ(outcome({{}, {"a"}}), std::set<std::string>{});
  EXPECT_EQ(outcome({{"b"}, {}}), std::set<std::string>{"b"});

  const auto local = open_local_map({subnet("a", 1, 4), subnet("b", 2, 7), subnet("a", 3, 5)});
  EXPECT_EQ(local.at("a").epoch, 5u);  // the later of two with one name
  EXPECT_EQ(build_records({"b", "x", "a"}, local),
            (std::vector<SeedRecord>{{"b", Bytes(20, 2), 7}, {"a", Bytes(20, 3), 5}}));

  const SeedProofOutcome proved{{"a"}, {"b"}};
  RosterSnapshot snapshot;
  for (const char* s : {"a", "b", "c"}) {
    snapshot.members.push_back(RosterEntry{std::string(64, 'a'), s, "", "", {}, "", 1});
    snapshot.tombstones.push_back(Tombstone{std::string(64, 'a'), s, "t"});
  }
  const auto taken = admitted_entries(snapshot, proved);
  ASSERT_EQ(taken.members.size(), 2u);
  EXPECT_EQ(taken.members[1].subnet, "b");
  ASSERT_EQ(taken.tombstones.size(), 2u);
  EXPECT_EQ(taken.tombstones[0].subnet, "a");

  // Only seeds of subnets proved on the current seed, and only newer ones.
  const std::vector<SeedRecord> offered{{"a", {9}, 6}, {"a", {9}, 5}, {"b", {9}, 8}, {"x", {9}, 9}};
  EXPECT_EQ(adoptable_records(offered, proved, local), (std::vector<SeedRecord>{{"a", {9}, 6}}));
}

TEST(SeedProofExchange, FramingRefusesWhatTheReaderWouldRefuse) {
  async::Runtime runtime;
  auto [near, far] = inproc::stream_pair(1 << 20);
  EXPECT_FALSE(run(runtime, write_msg(*near.send, Bytes(kMaxMessage + 1, 1))));
  EXPECT_FALSE(run(runtime, write_msg(*near.send, Bytes{})));
  EXPECT_TRUE(run(runtime, write_msg(*near.send, Bytes(kMaxMessage, 2))));
  EXPECT_TRUE(run(runtime, near.send->finish()));
  // Nothing of the refused bodies went out.
  auto body = run(runtime, read_msg(*far.recv, kMaxMessage));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, Bytes(kMaxMessage, 2));
  EXPECT_FALSE(run(runtime, read_msg(*far.recv, kMaxMessage)));

  struct Row {
    Bytes framed;
    std::size_t limit;
    bool read;
  };
  const Row rows[] = {
      {{0, 0, 0, 0}, 10, false},
      {{0, 0, 0, 11, 1}, 10, false},
      {{0, 0, 0, 2, 1}, 10, false},
      {{0, 0, 0, 2, 1, 2}, 2, true},
  };
  for (const auto& row : rows) {
    auto [w, r] = inproc::stream_pair(64);
    EXPECT_TRUE(run(runtime, w.send->write_all(row.framed)));
    EXPECT_TRUE(run(runtime, w.send->finish()));
    EXPECT_EQ(run(runtime, read_msg(*r.recv, row.limit)).has_value(), row.read);
  }
}

}  // namespace
}  // namespace mox::net::seedproofx
