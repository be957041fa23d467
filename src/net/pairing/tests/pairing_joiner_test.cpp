/*
 * Drives a JoinerSession over a live connection against a scripted seed holder, and checks the
 * result, the frames the holder received and the subnet and roster stores. Both sides run as
 * coroutines on one runtime, and join() returns when both have ended. The fixture keeps copies of
 * the stores from before the ceremony, which is how a failed one is shown to have changed nothing.
 * The cases built on the fixture run once for each transport.
 */
#include "pairing_joiner.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "mox/platform/hex.hpp"
#include "mox/testkit/in_process.hpp"
#include "mox/testkit/net_test_support.hpp"
#include "mox/testkit/pairing_responder.hpp"
#include "mox/testkit/pairing_seed_holder.hpp"
#include "mox/testkit/test_transports.hpp"

namespace mox::net::pairing {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// PairingError and not in the unnamed one below. The index tells apart kinds whose texts may look
// alike.
void PrintTo(const PairingError& error, std::ostream* out) {
  *out << error.kind.index() << " " << error.to_string();
}

namespace {

using namespace asio::experimental::awaitable_operators;
using async::Task;
using net::testing::id;
using net::testing::key;
using net::testing::run;
using store::roster::RosterEntry;
using store::roster::Tombstone;
using testing::announce_body;
using testing::Script;
using testing::seed_holder;
using testing::seed_of;
using testing::Seen;
using testing::Stage;

class JoinerCeremony : public ::testing::TestWithParam<net::testing::Transport> {
 protected:
  struct Ended {
    PairingResult<> result;
    Seen seen;
  };

  // The defaults give step 100. The adjustment is subtracted from the step, so 1 makes the joiner
  // say 99.
  Ended join(Script script, std::uint64_t clock_secs = 3000, std::uint64_t adjustment = 0) {
    auto joiner = [&]() -> Task<PairingResult<>> {
      auto conn = co_await endpoint::connect(*joiner_end_, holder_end_->own_addr(),
                                             std::string(endpoint::kAlpnPair));
      if (!conn)
        co_return std::unexpected(PairingError{PairingError::Transport{conn.error().to_string()}});
      // The session gets its own handle and may drop it at its end. Without this second one the
      // connection could close while the holder is still reading the last frame.
      held_ = *conn;
      JoinerSession session({*conn, key(1), "home", "tulip-42", &subnets_, &roster_, clock_secs,
                             adjustment, Intro{"desk", "mid-1"}});
      auto result = co_await JoinerSession::run(std::move(session));
      co_return result;
    };
    // The coroutine reaches its captures through the lambda object. As a temporary that object
    // lives to the end of this statement, by which time run() has finished.
    auto [result, seen] = run(runtime_, [&]() -> Task<std::tuple<PairingResult<>, Seen>> {
      // The operator starts both sides together and waits for both. One after the other would
      // hang, since each side waits for frames from the other.
      co_return co_await (joiner() && holder(std::move(script)));
    }());
    return {std::move(result), std::move(seen)};
  }

  // The seed holder's side on holder_end_.
  Task<Seen> holder(Script script) {
    auto conn = co_await holder_end_->accept(std::string(endpoint::kAlpnPair));
    // A failed accept is handed on as a null connection.
    co_return co_await seed_holder(holder_end_->id(), conn.value_or(nullptr), std::move(script));
  }

  // Compares the stores in memory with the copies, tombstones included, so a partly merged
  // snapshot would show.
  void expect_stores_unchanged() {
    EXPECT_EQ(subnets_.subnets, subnets_before_.subnets);
    EXPECT_EQ(roster_.members, roster_before_.members);
    EXPECT_EQ(roster_.tombstones, roster_before_.tombstones);
  }

  // The peer "cc" stands in two subnets. Its lease epoch 9 in "home" has to win against a lower
  // one in a snapshot, and "work" is a subnet the ceremony is not about. The copies are taken from
  // the stores as they are at the call, so a test can call this again to move the point of
  // comparison.
  void SetUp() override {
    roster_.upsert({"cc", "home", "old", "m-c", std::nullopt, "t0", 9});
    roster_.upsert({"cc", "work", "other", "m-c", std::nullopt, "t0", 1});
    subnets_before_ = subnets_;
    roster_before_ = roster_;
  }

  async::Runtime runtime_;
  // Declared before the two endpoints that are made from it, and so destroyed after them.
  std::unique_ptr<net::testing::TestNet> network_ = net::testing::TestNet::make(GetParam());
  net::testing::TestEndpointPtr joiner_end_ = network_->endpoint(1);
  // This end names the pairing protocol because it accepts connections; the joiner's end only
  // opens one.
  net::testing::TestEndpointPtr holder_end_ =
      network_->endpoint(2, {std::string(endpoint::kAlpnPair)});
  endpoint::ConnectionPtr held_;  // the joiner's connection, open until both sides are done
  store::subnet::SubnetStore subnets_, subnets_before_;
  store::roster::RosterStore roster_, roster_before_;
};

TEST(JoinerStartStep, IsTheStepLessTheAdjustmentNeverBelowZero) {
  // 59 lies in step 1, less 1 is 0. 10 lies in step 0, where subtracting 1 from an unsigned number
  // would wrap, so the result stays 0. 3000 lies in step 100, less 1 is 99.
  EXPECT_EQ(start_step(59, 0), 1u);
  EXPECT_EQ(start_step(59, 1), 0u);
  EXPECT_EQ(start_step(10, 1), 0u);
  EXPECT_EQ(start_step(3000, 1), 99u);
}

TEST_P(JoinerCeremony, JoinsStoresTheSeedAndMergesTheSnapshot) {
  Script script;
  // One member is new, one is already known with a higher lease epoch, and the tombstone names a
  // peer the roster lacks, so each way of merging is met once.
  script.snapshot.members = {
      {"aa", "", "laptop", "m-a", *record::json::parse("{\"id\":\"x\"}"), "t1", 2},
      {"cc", "", "newer-but-lower", "m-c", std::nullopt, "t1", 4}};
  script.snapshot.tombstones = {{"dd", "", "s1"}};
  auto ended = join(script, 3000, 1);
  ASSERT_TRUE(ended.result) << ::testing::PrintToString(ended.result.error());

  EXPECT_EQ(ended.seen.frames, (std::vector{FrameTag::Hello, FrameTag::Spake1, FrameTag::Confirm}));
  EXPECT_EQ(ended.seen.hello, (frame::Hello{"home", 99, Intro{"desk", "mid-1"}}));
  EXPECT_TRUE(ended.seen.confirm_matched);
  ASSERT_EQ(subnets_.subnets.size(), 1u);
  EXPECT_EQ(subnets_.subnets[0].name, "home");
  EXPECT_EQ(subnets_.subnets[0].seed_hex, platform::hex::encode(seed_of(7)));
  EXPECT_EQ(subnets_.subnets[0].epoch, 3u);
  const auto* added = roster_.find("home", "aa");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->label, "laptop");
  EXPECT_EQ(added->address, *record::json::parse("{\"id\":\"x\"}"));
  EXPECT_EQ(roster_.find("home", "cc")->label, "old");  // its lease epoch 9 is higher
  // The snapshot's rows are filed under the subnet being joined, so "dd" is marked in "home" and
  // not in "work".
  EXPECT_TRUE(roster_.is_tombstoned("home", "dd"));
  EXPECT_FALSE(roster_.is_tombstoned("work", "dd"));
}

TEST_P(JoinerCeremony, AnEmptySnapshotLeavesTheRosterAlone) {
  auto ended = join(Script{});
  ASSERT_TRUE(ended.result) << ::testing::PrintToString(ended.result.error());
  // The seed is stored even when the snapshot has nothing to merge.
  EXPECT_EQ(subnets_.subnets.size(), 1u);
  EXPECT_EQ(roster_.members, roster_before_.members);
  EXPECT_EQ(roster_.tombstones, roster_before_.tombstones);
}

TEST_P(JoinerCeremony, AbortsEndTheCeremonyAtEachStage) {
  struct Row {
    Stage stage;
    std::uint8_t reason;
    std::uint64_t retry;
    PairingError error;
    // The frames the joiner got to send before the abort reached it, which shows at which stage it
    // stopped.
    std::vector<FrameTag> joiner_sent;
  };
  using enum FrameTag;
  // Reason 1 carries 30 seconds but gives Busy without a time, whereas reason 2 hands its 17 on. A
  // reason the joiner does not know becomes a protocol error with the number in its text.
  const Row rows[] = {
      {Stage::Hello, 4, 0, PairingError{PairingError::UnknownSubnet{"home"}}, {Hello}},
      {Stage::Hello, 1, 30, PairingError{PairingError::Busy{std::nullopt}}, {Hello}},
      {Stage::Hello, 3, 0, PairingError{PairingError::ClockSkew{}}, {Hello}},
      {Stage::Spake1, 2, 17, PairingError{PairingError::Busy{17}}, {Hello, Spake1}},
      {Stage::Spake1,
       9,
       0,
       PairingError{PairingError::Protocol{"unknown abort reason 9"}},
       {Hello, Spake1}},
      {Stage::Confirm, 5, 0, PairingError{PairingError::WrongCode{}}, {Hello, Spake1, Confirm}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error.to_string());
    Script script;
    script.abort_at = row.stage;
    script.reason = row.reason;
    script.retry_secs = row.retry;
    auto ended = join(script);
    ASSERT_FALSE(ended.result);
    EXPECT_EQ(ended.result.error(), row.error);
    EXPECT_EQ(ended.seen.frames, row.joiner_sent);
    expect_stores_unchanged();
  }
}

TEST_P(JoinerCeremony, AWrongCodeSendsOneAbortInPlaceOfTheConfirm) {
  // Two ways to the same end: the right code with an altered MAC, and a code that differs by one
  // trailing space, which shows that codes are not trimmed before use.
  for (bool tamper : {false, true}) {
    Script script;
    if (tamper) {
      script.tamper_mac = true;
    } else {
      script.code = "tulip-42 ";
    }
    auto ended = join(script);
    ASSERT_FALSE(ended.result);
    EXPECT_EQ(ended.result.error(), PairingError{PairingError::WrongCode{}});
    // The joiner checks the holder's proof before it sends its own. On a mismatch the third frame
    // is therefore the abort, and no Confirm goes out.
    EXPECT_EQ(ended.seen.frames, (std::vector{FrameTag::Hello, FrameTag::Spake1, FrameTag::Abort}));
    EXPECT_EQ(ended.seen.abort, (frame::Abort{6, 0}));
    expect_stores_unchanged();
  }
}

TEST_P(JoinerCeremony, ARefusingVerdictIsAWrongCode) {
  Script script;
  // The refusal comes only after the joiner has sent its Confirm. It ends in the same error as
  // above, but with no abort from the joiner.
  script.verdict = 0;
  auto ended = join(script);
  ASSERT_FALSE(ended.result);
  EXPECT_EQ(ended.result.error(), PairingError{PairingError::WrongCode{}});
  EXPECT_EQ(ended.seen.frames, (std::vector{FrameTag::Hello, FrameTag::Spake1, FrameTag::Confirm}));
  expect_stores_unchanged();
}

TEST_P(JoinerCeremony, AnAbortInPlaceOfTheSeedIsUnexpected) {
  Script script;
  script.abort_after_done = true;
  auto ended = join(script);
  ASSERT_FALSE(ended.result);
  // Once the verdict has accepted the code, only a seed may follow. An abort at this point is
  // reported as the wrong frame and its reason is not looked at.
  EXPECT_EQ(ended.result.error(), PairingError{PairingError::Protocol{"expected Seed, got Abort"}});
  expect_stores_unchanged();
}

TEST_P(JoinerCeremony, ASubnetAlreadyHeldMustHaveTheSameSeed) {
  // The same seed that the holder hands out by default, under epoch 1 so that a replaced record
  // would be noticed.
  ASSERT_TRUE(subnets_.create("home", seed_of(7), 1));
  Script same;
  same.snapshot.members = {{"aa", "", "laptop", "m-a", std::nullopt, "t1", 2}};
  auto ended = join(same);
  ASSERT_TRUE(ended.result) << ::testing::PrintToString(ended.result.error());
  EXPECT_EQ(subnets_.subnets.size(), 1u);
  EXPECT_EQ(subnets_.subnets[0].epoch, 1u);  // the record is kept as it was
  EXPECT_NE(roster_.find("home", "aa"), nullptr);

  // The first join added "aa" and the subnet was created after the fixture's own call, so the
  // copies are out of date. Taking them anew makes the last check speak of the second join alone.
  SetUp();
  Script other;
  other.seed = seed_of(8);
  // The refused seed must also keep "bb" out of the roster, so the snapshot may not be merged
  // before the seed is accepted.
  other.snapshot.members = {{"bb", "", "phone", "m-b", std::nullopt, "t1", 2}};
  ended = join(other);
  ASSERT_FALSE(ended.result);
  EXPECT_EQ(ended.result.error(),
            PairingError{PairingError::Protocol{
                "seed store: subnet home is already held with another seed"}});
  expect_stores_unchanged();
}

INSTANTIATE_TEST_SUITE_P(Transports, JoinerCeremony, ::testing::ValuesIn(net::testing::kTransports),
                         net::testing::transport_name);

// In-process only: over QUIC every peer proves a real key.
TEST(JoinerCeremonyInProcess, ARemoteIdThatIsNoKeyIsRefusedBeforeAnythingIsSent) {
  async::Runtime runtime;
  auto network = inproc::Network::create();
  auto joiner_end = network->endpoint({id(1), {net::testing::ip("127.0.0.1:6001")}, {}});
  // The connection itself succeeds in process, so it is left to the session to turn this id down.
  auto odd_end = network->endpoint({net::testing::invalid_id(),
                                    {net::testing::ip("127.0.0.1:6003")},
                                    {std::string(endpoint::kAlpnPair)}});
  store::subnet::SubnetStore subnets;
  store::roster::RosterStore roster;
  // No coroutine plays the holder here. A session that went ahead with its hello would get no
  // reply, so the error has to come from the check of the id.
  auto result = run(runtime, [&]() -> Task<PairingResult<>> {
    auto conn = co_await endpoint::connect(*joiner_end, odd_end->own_addr(),
                                           std::string(endpoint::kAlpnPair));
    if (!conn)
      co_return std::unexpected(PairingError{PairingError::Transport{conn.error().to_string()}});
    JoinerSession session({*conn, key(1), "home", "tulip-42", &subnets, &roster, 3000, 0, {}});
    auto ended = co_await JoinerSession::run(std::move(session));
    co_return ended;
  }());
  ASSERT_FALSE(result);
  // Gives null for any other kind of error, and the next line then prints the error that came
  // instead.
  const auto* protocol = std::get_if<PairingError::Protocol>(&result.error().kind);
  ASSERT_TRUE(protocol) << result.error().to_string();
  EXPECT_TRUE(protocol->message.starts_with("invalid remote id: ")) << protocol->message;
}

}  // namespace
}  // namespace mox::net::pairing
