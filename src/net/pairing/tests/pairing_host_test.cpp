/*
 * Runs the joining side of a pairing through run_pair_join in a temporary home, against a scripted
 * seed holder on an in-process network, then loads the stores from disk to see what was kept.
 * Short timers and a clock fixed at 3000 seconds make steps, recorded times and time limits
 * predictable. The cases follow a join from finding the holder, by the meet or by a given address,
 * through the one retry at the previous step, to the saves in the order peer addresses, subnet,
 * roster. Failures are checked for kind, text and retry time, and for what they leave on disk.
 */
#include "pairing_host.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <variant>
#include <vector>

#include "mox/platform/hex.hpp"
#include "mox/platform/text_file.hpp"
#include "mox/store/epoch.hpp"
#include "mox/store/peer_addresses.hpp"
#include "mox/testkit/in_process.hpp"
#include "mox/testkit/meet_holder.hpp"
#include "mox/testkit/net_test_support.hpp"
#include "mox/testkit/temp_home.hpp"
#include "pairing_host_records.hpp"

namespace mox::net::pairhost {
namespace {

using net::testing::SeedHolder;
using pairing::testing::Script;
using pairing::testing::Stage;
using std::chrono::milliseconds;

// The same number returns as the text "3000" in the roster entries that a join writes.
constexpr std::uint64_t kClock = 3000;  // step 100
constexpr std::string_view kRotated =
    "(code had just rotated \u2014 accepted against the previous step)\n";

// The holder works with a code other than the "tulip-42" that join() passes, so the ceremony gets
// as far as the check of the code and fails there.
Script refusing() {
  Script script;
  script.code = "another-code";
  return script;
}

// The reason is the bare number sent in the abort frame, so a case can also send one that the
// joiner does not know, such as 9.
Script aborting(Stage stage, std::uint8_t reason, std::uint64_t retry_secs = 0) {
  Script script;
  script.abort_at = stage;
  script.reason = reason;
  script.retry_secs = retry_secs;
  return script;
}

class PairingHostTest : public ::testing::Test {
 protected:
  Config config() {
    Config config{home_};
    // In order: 600 ms for the whole search, 20 ms between meets, 2000 ms for a ceremony, 20 ms
    // before the retry and 250 ms for a probe. The "ceremony exceeded 2s" and the 600 ms expected
    // further down follow from these values, so change them together.
    config.timers = {milliseconds(600), milliseconds(20), milliseconds(2000), milliseconds(20),
                     meet::MeetOptions{milliseconds(250)}};
    config.clock = [] { return kClock; };
    config.machine_label = [] { return std::optional<std::string>("desk"); };
    config.machine_id = [] { return std::optional<std::string>("mid-1"); };
    return config;
  }

  // Runs the join to its end on the fixture's runtime. Without a responder address the holder has
  // to be found by the meet; with one the meet is skipped.
  [[nodiscard]] std::expected<std::string, PairError> join(
      std::optional<endpoint::PeerAddr> responder, Config with) {
    return net::testing::run(runtime_,
                             run_pair_join(own_, "home", "tulip-42", std::move(responder), with));
  }
  [[nodiscard]] std::expected<std::string, PairError> join(
      std::optional<endpoint::PeerAddr> responder = {}) {
    return join(std::move(responder), config());
  }

  // The key has to be the one behind own_, which is built with id(1), because a join enters this
  // machine in the roster under that key.
  std::string own_hex() const { return proto::identity::pubkey_hex(net::testing::key(1)); }

  // Looks for the files themselves, so a store written without any entries would also count as
  // saved.
  void expect_nothing_saved() {
    EXPECT_FALSE(platform::text_file::exists(home_.subnet_path()));
    EXPECT_FALSE(platform::text_file::exists(home_.roster_path()));
    EXPECT_FALSE(platform::text_file::exists(home_.peer_addresses_path()));
  }

  testkit::TempHome home_;
  // Declared before own_, which is created from it during construction of the fixture.
  std::shared_ptr<inproc::Network> network_ = inproc::Network::create();
  std::shared_ptr<inproc::InProcessEndpoint> own_ =
      network_->endpoint({net::testing::id(1), {net::testing::ip("127.0.0.1:6001")}, {}});
  async::Runtime runtime_;
};

TEST_F(PairingHostTest, JoinsASeedHolderFoundByTheMeetAndRecordsIt) {
  // The holder meets at step 101 while the joiner's clock gives 100, so it is found only if the
  // search also covers the neighbouring step.
  SeedHolder holder(*network_, {.meet_step = 101, .scripts = {Script{}}});
  // Each record as it is told saved, with the records there by then.
  std::vector<std::pair<std::filesystem::path, std::size_t>> saved;
  Config watched = config();
  // Counting the files at each call shows both halves of the order: 1, 2, 3 means that the record
  // just named is already on disk and that the later ones are not there yet.
  watched.saved = [&](const std::filesystem::path& path) {
    std::size_t present = 0;
    for (const auto& record :
         {home_.peer_addresses_path(), home_.subnet_path(), home_.roster_path()})
      present += platform::text_file::exists(record);
    saved.emplace_back(path, present);
  };
  auto joined = join(std::nullopt, watched);
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_EQ(*joined, "joined subnet 'home'");
  EXPECT_EQ(
      saved,
      (std::vector<std::pair<std::filesystem::path, std::size_t>>{
          {home_.peer_addresses_path(), 1}, {home_.subnet_path(), 2}, {home_.roster_path(), 3}}));

  // The holder runs its own side of the ceremony, so what it saw is read only after its first
  // ceremony is known to have ended.
  ASSERT_TRUE(holder.ended(1));
  const auto hello = holder.seen()[0].hello;
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->start, 100u);
  EXPECT_EQ(hello->intro, (pairing::Intro{"desk", "mid-1"}));

  const auto subnets = store::subnet::SubnetStore::load(home_);
  ASSERT_NE(subnets.find("home"), nullptr);
  EXPECT_EQ(subnets.find("home")->seed_hex, platform::hex::encode(pairing::testing::seed_of(7)));
  auto roster = store::roster::RosterStore::load(home_);
  const auto* self = roster.find("home", own_hex());
  ASSERT_NE(self, nullptr);
  // This machine's own entry carries no address, while the holder's entry below has the one it was
  // reached at. Both take their time from the fixed clock.
  EXPECT_EQ(*self, (store::roster::RosterEntry{own_hex(), "home", "desk", "mid-1", std::nullopt,
                                               "3000", 0}));
  const auto addr_json = endpoint::to_json(holder.addr());
  const auto* responder = roster.find("home", holder.hex());
  ASSERT_NE(responder, nullptr);
  EXPECT_EQ(*responder,
            (store::roster::RosterEntry{holder.hex(), "home", "", "", addr_json, "3000", 0}));
  EXPECT_EQ(store::peer_addresses::PeerAddrStore::load(home_).addrs.at(holder.hex()), addr_json);
}

TEST_F(PairingHostTest, ACodeRefusedOnceIsAcceptedAgainstThePreviousStep) {
  // Two scripts serve two ceremonies: the first refuses the code, the second accepts it. The
  // joiner begins the first at step 100 and the second at 99, as a code read just before the step
  // turned would need.
  SeedHolder holder(*network_, {.meet_step = 100, .scripts = {refusing(), Script{}}});
  ::testing::internal::CaptureStderr();
  auto joined = join();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_EQ(*joined, "joined subnet 'home'");
  // The notice belongs to a retry that succeeded. Two refusals in a row, in the next case, print
  // nothing.
  EXPECT_EQ(printed, kRotated);
  ASSERT_TRUE(holder.ended(2));
  EXPECT_EQ(holder.seen()[0].hello->start, 100u);
  EXPECT_EQ(holder.seen()[1].hello->start, 99u);
  EXPECT_NE(store::subnet::SubnetStore::load(home_).find("home"), nullptr);
  EXPECT_NE(store::roster::RosterStore::load(home_).find("home", own_hex()), nullptr);
}

TEST_F(PairingHostTest, AFailedJoinSavesNothingAndSaysWhy) {
  struct Row {
    std::string what;
    SeedHolder::Options holder;
    bool by_meet = false;  // else through its address
    PairError error;
  };
  Script stalling;
  // The holder falls silent after the hello, so that only the 2000 ms ceremony limit can end the
  // join.
  stalling.stall_after_hello = true;
  // In the second row the holder answers a single meet, so the retry finds nobody; the error is
  // still the refused code and not the failed search. Reason 2 passes its 30 seconds on to the
  // caller, while reason 1 drops them although the frame carries them.
  const Row rows[] = {
      {"refused twice", SeedHolder::Options{.scripts = {refusing(), refusing()}}, false,
       PairError{PairError::WrongCode{}}},
      {"refused, then not found again",
       SeedHolder::Options{.meet_step = 100, .scripts = {refusing()}, .meet_answers = 1}, true,
       PairError{PairError::WrongCode{}}},
      {"rate-limited", SeedHolder::Options{.scripts = {aborting(Stage::Hello, 2, 30)}}, false,
       PairError{PairError::Busy{30}}},
      {"busy", SeedHolder::Options{.scripts = {aborting(Stage::Spake1, 1, 30)}}, false,
       PairError{PairError::Busy{std::nullopt}}},
      {"unknown subnet", SeedHolder::Options{.scripts = {aborting(Stage::Hello, 4)}}, false,
       PairError{PairError::UnknownSubnet{"home"}}},
      {"clock skew", SeedHolder::Options{.scripts = {aborting(Stage::Hello, 3)}}, false,
       PairError{PairError::ClockSkew{}}},
      {"odd abort", SeedHolder::Options{.scripts = {aborting(Stage::Hello, 9)}}, false,
       PairError{PairError::Other{"unknown abort reason 9"}}},
      {"stalled", SeedHolder::Options{.scripts = {stalling}}, false,
       PairError{PairError::Other{"ceremony exceeded 2s"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new holder for each row, so that no script or count is carried over from the row before.
    SeedHolder holder(*network_, row.holder);
    std::optional<endpoint::PeerAddr> responder;
    if (!row.by_meet) responder = holder.addr();
    ::testing::internal::CaptureStderr();
    auto joined = join(responder);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, row.error.kind);
    EXPECT_EQ(joined.error().to_string(), row.error.to_string());
    EXPECT_EQ(joined.error().retry_after_secs(), row.error.retry_after_secs());
    // The rows share one home, so a file left behind by any of them would be noticed here.
    expect_nothing_saved();
  }
}

TEST_F(PairingHostTest, WithoutASeedHolderTheSearchEndsInNoSeedHolder) {
  // No endpoint with this id is on the network. A given address is tried without any search, so
  // the error names the failed connection and not the meet.
  const endpoint::PeerAddr nowhere{net::testing::id(9), {net::testing::ip("127.0.0.1:6009")}};
  auto direct = join(nowhere);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().to_string(),
            "no seed-holder found: connect failed: no endpoint answers at any address of " +
                endpoint::id_hex(nowhere.id));

  const auto began = async::Clock::now();
  auto searched = join();
  ASSERT_FALSE(searched);
  // A meet that finds nobody does not end the search. It is repeated until the search time has run
  // out, and the text then carries the error of a meet.
  EXPECT_GE(async::Clock::now() - began, milliseconds(600));
  EXPECT_TRUE(std::holds_alternative<PairError::NoSeedHolder>(searched.error().kind));
  EXPECT_TRUE(searched.error().to_string().starts_with(
      "no seed-holder found: rendezvous meet: connect failed: address lookup found no endpoint "))
      << searched.error().to_string();
  expect_nothing_saved();
}

TEST(PairingHostTexts, TheDefaultBoundsAndTheCeremonyText) {
  // The fixture replaces these values with short ones, so the defaults have to be checked by
  // themselves.
  const Timers timers;
  EXPECT_EQ(timers.search, milliseconds(75000));
  EXPECT_EQ(timers.between_meets, milliseconds(500));
  EXPECT_EQ(timers.ceremony, milliseconds(60000));
  EXPECT_EQ(timers.before_retry, milliseconds(1200));
  EXPECT_EQ(timers.meet.probe_bound, milliseconds(7000));
  EXPECT_EQ(ceremony_exceeded_text(timers.ceremony), "ceremony exceeded 60s");
}

TEST_F(PairingHostTest, ThisMachineIsEnteredInEverySubnetItHolds) {
  auto subnets = store::subnet::SubnetStore{};
  ASSERT_TRUE(subnets.create("a", pairing::testing::seed_of(1), 1));
  ASSERT_TRUE(subnets.create("b", pairing::testing::seed_of(2), 1));
  ASSERT_TRUE(subnets.save(home_));
  store::roster::RosterStore roster;
  // An outdated entry in "a" and none at all in "b": the join has to replace the one and add the
  // other, besides entering "home".
  roster.upsert({own_hex(), "a", "old-name", "old-id", std::nullopt, "1", 0});
  ASSERT_TRUE(roster.save(home_));
  // The temporary stream is closed at the end of this statement, so the epoch is on disk before
  // the join reads it.
  std::ofstream(home_.epoch_path()) << "7\n";

  SeedHolder holder(*network_, {.scripts = {Script{}}});
  Config with = config();
  with.machine_label = [] { return std::optional<std::string>(); };
  auto joined = join(holder.addr(), with);
  ASSERT_TRUE(joined) << joined.error().to_string();
  ASSERT_TRUE(holder.ended(1));
  EXPECT_EQ(holder.seen()[0].hello->intro, std::nullopt);  // no label, no intro

  const auto saved = store::roster::RosterStore::load(home_);
  for (const char* subnet : {"a", "b", "home"}) {
    SCOPED_TRACE(subnet);
    auto copy = saved;
    const auto* self = copy.find(subnet, own_hex());
    ASSERT_NE(self, nullptr);
    // The old label and id are gone, the time is that of the join, and the 7 comes from the epoch
    // file. A missing label leaves that field blank but does not prevent the entry.
    EXPECT_EQ(*self, (store::roster::RosterEntry{own_hex(), subnet, "", "mid-1", std::nullopt,
                                                 "3000", 7}));
  }
  EXPECT_EQ(store::epoch::EpochCounter::load(home_).get(), 7u);  // read, not bumped
}

TEST_F(PairingHostTest, TheSeedHolderKeepsItsEntryButTakesItsNewAddress) {
  Script script;
  const std::string holder_hex = proto::identity::pubkey_hex(net::testing::key(3));
  // The snapshot already lists the holder, with time "t1" and lease epoch 4 but no address. Only
  // the address may change; a fresh entry would lose "laptop" and set the time to "3000". The key
  // must be the one that .who = 3 gives the holder.
  script.snapshot.members = {{holder_hex, "", "laptop", "m-a", std::nullopt, "t1", 4}};
  SeedHolder holder(*network_, {.who = 3, .scripts = {script}});
  auto joined = join(holder.addr());
  ASSERT_TRUE(joined) << joined.error().to_string();
  auto roster = store::roster::RosterStore::load(home_);
  const auto* entry = roster.find("home", holder.hex());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(*entry, (store::roster::RosterEntry{holder.hex(), "home", "laptop", "m-a",
                                                endpoint::to_json(holder.addr()), "t1", 4}));
}

TEST_F(PairingHostTest, ASeedHolderWithoutAddressIsNeitherRecordedNorListed) {
  // The ceremony works without any address, but there is nothing to reach the holder by later, so
  // neither store gets an entry for it. This machine is still entered.
  SeedHolder holder(*network_, {.scripts = {Script{}}, .with_addresses = false});
  auto joined = join(holder.addr());
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_FALSE(platform::text_file::exists(home_.peer_addresses_path()));
  auto roster = store::roster::RosterStore::load(home_);
  EXPECT_EQ(roster.find("home", holder.hex()), nullptr);
  EXPECT_NE(roster.find("home", own_hex()), nullptr);
}

TEST_F(PairingHostTest, SavesAreOrderedAndAFailedOneStopsTheRest) {
  struct Row {
    std::filesystem::path blocked;  // made a folder, so it cannot be replaced
    std::string error_start;        // empty: the join succeeds
    bool peer_addr_written;
    bool roster_written;
  };
  // A peer address that cannot be saved is only reported on stderr and the join goes on. A failed
  // seed save ends the join before the roster is touched, and a failed roster save comes after the
  // peer address is already written.
  const Row rows[] = {
      {home_.peer_addresses_path(), "", false, true},
      {home_.subnet_path(), "seed save: ", true, false},
      {home_.roster_path(), "roster save: ", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.blocked.filename().string());
    // Clears what the previous row left, its blocking folder included. The next call creates the
    // parent folders again along with the new block.
    std::filesystem::remove_all(home_.identity_dir());
    std::filesystem::create_directories(row.blocked);
    SeedHolder holder(*network_, {.scripts = {Script{}}});
    ::testing::internal::CaptureStderr();
    auto joined = join(holder.addr());
    const std::string printed = ::testing::internal::GetCapturedStderr();
    if (row.error_start.empty()) {
      ASSERT_TRUE(joined) << joined.error().to_string();
      // Only the start is compared, as the rest of the line is the reason for the failure.
      EXPECT_TRUE(printed.starts_with("PEER_ADDR_SEED_FAIL:" + holder.hex() + ": ")) << printed;
    } else {
      ASSERT_FALSE(joined);
      EXPECT_TRUE(joined.error().to_string().starts_with(row.error_start))
          << joined.error().to_string();
    }
    // A store whose path is a folder loads without entries, so both checks also work for the
    // record that was blocked.
    EXPECT_EQ(store::peer_addresses::PeerAddrStore::load(home_).addrs.contains(holder.hex()),
              row.peer_addr_written);
    EXPECT_EQ(store::roster::RosterStore::load(home_).find("home", own_hex()) != nullptr,
              row.roster_written);
  }
}

}  // namespace
}  // namespace mox::net::pairhost
