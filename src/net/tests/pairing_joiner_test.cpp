/*
 * Runs JoinerSession against a scripted seed holder over an in-process network and checks the
 * result, the frames the joiner sent and its stores. A test fills in a Script, and join() runs
 * both sides together on one runtime until both have ended. The holder answers Hello, Spake1 and
 * Confirm in turn, leaves the normal path where the script says so, and returns what it saw as
 * Seen. The joiner writes straight into the fixture's subnet and roster stores, which are compared
 * with copies taken in SetUp. The helpers at the top build the holder's frames byte by byte.
 */
#include "mox/net/pairing_joiner.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "mox/net/in_process.hpp"
#include "net_test_support.hpp"
#include "pairing_responder.hpp"

namespace mox::net::pairing {

// Stands outside the unnamed namespace because GoogleTest finds it by argument-dependent lookup in
// the namespace of PairingError. The kind is printed as well, to tell apart errors whose text is
// alike.
void PrintTo(const PairingError& error, std::ostream* out) {
  *out << static_cast<int>(error.kind) << " " << error.to_string();
}

namespace {

using namespace asio::experimental::awaitable_operators;
using async::Task;
using net::testing::id;
using net::testing::key;
using net::testing::run;
using store::roster::RosterEntry;
using store::roster::Tombstone;

// Highest byte first, so 3 becomes 00 00 00 03. The shift must be signed: an unsigned one would
// wrap past 0 and the loop would not end.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_u64(Bytes& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_text(Bytes& out, std::string_view text) {
  wire::put_field(out, net::testing::bytes_of(text));
}

// The seed holder's frames, which only the tests need to build.
Bytes announce_body(std::uint64_t value) {
  Bytes body{0x02};
  put_u64(body, value);
  return body;
}
// The message goes through put_field, while the MAC follows as bare bytes of fixed length.
Bytes spake2_body(const Bytes& message_b, const Tag& mac) {
  Bytes body{0x04};
  wire::put_field(body, message_b);
  body.insert(body.end(), mac.begin(), mac.end());
  return body;
}
Bytes done_body(std::uint8_t verdict) { return Bytes{0x06, verdict}; }
// With an empty snapshot the frame stops after the epoch. Otherwise both counts are written, even
// a zero one, so a snapshot with only tombstones still starts with a member count of 0.
Bytes seed_body(const TotpSeed& seed, std::uint64_t epoch, const RosterSnapshot& snapshot) {
  Bytes body{0x07};
  body.insert(body.end(), seed.begin(), seed.end());
  put_u64(body, epoch);
  if (snapshot.members.empty() && snapshot.tombstones.empty()) return body;
  put_u32(body, static_cast<std::uint32_t>(snapshot.members.size()));
  // The entry's subnet is not sent, which is why the tests leave it empty; the joiner files the
  // entries under the subnet it is joining.
  for (const auto& m : snapshot.members) {
    put_text(body, m.pubkey_hex);
    put_text(body, m.label);
    put_text(body, m.machine_id);
    // An entry without an address is sent as an empty text, so the fields after it keep their
    // places.
    put_text(body, m.address ? record::json::dump_compact(*m.address) : "");
    put_text(body, m.last_seen);
    put_u64(body, m.lease_epoch);
  }
  put_u32(body, static_cast<std::uint32_t>(snapshot.tombstones.size()));
  for (const auto& t : snapshot.tombstones) {
    put_text(body, t.pubkey_hex);
    put_text(body, t.stamp);
  }
  return body;
}

TotpSeed seed_of(std::uint8_t n) {
  TotpSeed seed;
  seed.fill(n);
  return seed;
}

// None matches no stage that the holder asks about, so with it the ceremony runs through.
enum class Stage { None, Hello, Spake1, Confirm };

// What the scripted seed holder does.
struct Script {
  std::string code = "tulip-42";
  Stage abort_at = Stage::None;  // answer this frame of the joiner with an Abort
  std::uint8_t reason = 0;
  std::uint64_t retry_secs = 0;
  bool tamper_mac = false;
  std::uint8_t verdict = 1;
  bool abort_after_done = false;
  TotpSeed seed = seed_of(7);
  std::uint64_t epoch = 3;
  RosterSnapshot snapshot;
};

// What the seed holder saw: the kinds of the joiner's frames, in order, and its Hello.
struct Seen {
  std::vector<FrameTag> frames;
  std::optional<frame::Hello> hello;
  bool confirm_matched = false;
  std::optional<frame::Abort> abort;   // the joiner's
  endpoint::ConnectionPtr connection;  // kept open until both sides are done
};

// Plays the holder's side frame by frame. Where the joiner goes silent before its Spake1 it
// returns at once; from the Confirm on, and after an abort, it goes through drain, so that later
// frames are recorded too.
Task<Seen> seed_holder(inproc::InProcessEndpoint& end, Script script) {
  Seen seen;
  auto conn = co_await end.accept(std::string(endpoint::kAlpnPair));
  if (!conn) co_return seen;
  seen.connection = *conn;
  auto stream = co_await (*conn)->accept_bi();
  if (!stream) co_return seen;
  auto& send = *stream->send;
  auto& recv = *stream->recv;
  auto next = [&]() -> Task<std::optional<PairingFrame>> {
    auto frame = co_await wire::read_frame(recv);
    if (!frame) co_return std::nullopt;
    // Recorded before the content is looked at, so an Abort from the joiner shows up in frames as
    // well as in abort.
    seen.frames.push_back(tag_of(*frame));
    if (auto* abort = std::get_if<frame::Abort>(&*frame)) seen.abort = *abort;
    co_return std::move(*frame);
  };
  // The rest of what the joiner sends, once our side is finished.
  auto drain = [&]() -> Task<Seen> {
    auto finished = co_await send.finish();
    (void)finished;  // already finished after an Abort
    for (;;) {
      auto frame = co_await next();
      if (!frame) co_return seen;
    }
  };
  auto abort_here = [&](Stage stage) -> Task<bool> {
    if (script.abort_at != stage) co_return false;
    auto sent = co_await wire::send_abort(send, script.reason, script.retry_secs);
    EXPECT_TRUE(sent);
    co_return true;
  };

  auto hello = co_await next();
  if (!hello) co_return seen;
  // std::get throws if the joiner opens with another kind of frame, so the Hello must come first.
  seen.hello = std::get<frame::Hello>(*hello);
  auto aborted = co_await abort_here(Stage::Hello);
  if (aborted) co_return co_await drain();
  Bytes announce = announce_body(99);
  co_await wire::write_frame(send, std::move(announce));

  auto spake1 = co_await next();
  if (!spake1) co_return seen;
  aborted = co_await abort_here(Stage::Spake1);
  if (aborted) co_return co_await drain();
  // Must hold the value announced above and the joiner's own start. If either differs from what
  // the joiner uses, the MACs do not match and a correct code looks wrong.
  const Transcript transcript{seen.hello->subnet, 99, seen.hello->start, key(1), key(2)};
  const Bytes message_a = std::get<frame::Spake1>(*spake1).message_a;
  auto proof = testing::respond(transcript, script.code, message_a);
  // Flips one bit of the MAC that is sent and leaves expected_mac alone, so the failure comes from
  // the proof and not from the code.
  if (script.tamper_mac) proof.mac[31] ^= 1;
  Bytes spake2 = spake2_body(proof.message_b, proof.mac);
  co_await wire::write_frame(send, std::move(spake2));

  auto confirm = co_await next();
  // An Abort is a normal answer here, as after a wrong code, so the kind is tested before
  // std::get.
  if (!confirm || !std::holds_alternative<frame::Confirm>(*confirm)) co_return co_await drain();
  seen.confirm_matched = std::get<frame::Confirm>(*confirm).mac == proof.expected_mac;
  aborted = co_await abort_here(Stage::Confirm);
  if (aborted) co_return co_await drain();
  Bytes done = done_body(script.verdict);
  co_await wire::write_frame(send, std::move(done));
  // After a refusal no Seed frame follows.
  if (script.verdict == 0) co_return co_await drain();
  Bytes last = script.abort_after_done ? wire::encode_abort(5, 0)
                                       : seed_body(script.seed, script.epoch, script.snapshot);
  co_await wire::write_frame(send, std::move(last));
  co_return co_await drain();
}

class JoinerCeremony : public ::testing::Test {
 protected:
  struct Ended {
    PairingResult<> result;
    Seen seen;
  };

  // Both sides use the same runtime, and the stores are passed by pointer, so the changes of one
  // call are still there in the next call within a test.
  Ended join(Script script, std::uint64_t clock_secs = 3000, std::uint64_t adjustment = 0) {
    auto joiner = [&]() -> Task<PairingResult<>> {
      auto conn = co_await endpoint::connect(*joiner_end_, holder_end_->own_addr(),
                                             std::string(endpoint::kAlpnPair));
      if (!conn) co_return std::unexpected(PairingError::transport(conn.error().to_string()));
      // Kept in the fixture because the joiner may end first; dropping the connection then could
      // cut off the holder while it is still reading.
      held_ = *conn;
      JoinerSession session({*conn, key(1), "home", "tulip-42", &subnets_, &roster_, clock_secs,
                             adjustment, Intro{"desk", "mid-1"}});
      auto result = co_await JoinerSession::run(std::move(session));
      co_return result;
    };
    auto [result, seen] = run(runtime_, [&]() -> Task<std::tuple<PairingResult<>, Seen>> {
      // The && operator waits for both coroutines and pairs their results, so neither side is
      // dropped when the other ends first.
      co_return co_await (joiner() && seed_holder(*holder_end_, std::move(script)));
    }());
    return {std::move(result), std::move(seen)};
  }

  void expect_stores_unchanged() {
    EXPECT_EQ(subnets_.subnets, subnets_before_.subnets);
    EXPECT_EQ(roster_.members, roster_before_.members);
    EXPECT_EQ(roster_.tombstones, roster_before_.tombstones);
  }

  // The key "cc" is in two subnets, with lease epoch 9 in "home" and 1 in "work", so that a merge
  // into the wrong subnet or over a higher epoch would show. The copies are taken last, to include
  // these entries.
  void SetUp() override {
    roster_.upsert({"cc", "home", "old", "m-c", std::nullopt, "t0", 9});
    roster_.upsert({"cc", "work", "other", "m-c", std::nullopt, "t0", 1});
    subnets_before_ = subnets_;
    roster_before_ = roster_;
  }

  // Declared first and so destroyed last, after the endpoints and the connection.
  async::Runtime runtime_;
  std::shared_ptr<inproc::Network> network_ = inproc::Network::create();
  std::shared_ptr<inproc::InProcessEndpoint> joiner_end_ =
      network_->endpoint({id(1), {net::testing::ip("127.0.0.1:6001")}, {}});
  std::shared_ptr<inproc::InProcessEndpoint> holder_end_ = network_->endpoint(
      {id(2), {net::testing::ip("127.0.0.1:6002")}, {std::string(endpoint::kAlpnPair)}});
  endpoint::ConnectionPtr held_;  // the joiner's connection, open until both sides are done
  store::subnet::SubnetStore subnets_, subnets_before_;
  store::roster::RosterStore roster_, roster_before_;
};

// A step is 30 seconds, rounded down: 59 gives 1, and 3000 gives 100, less the adjustment of 1
// makes 99. At 10 seconds the step is 0, and taking 1 away stays at 0 instead of wrapping around.
TEST(JoinerStartStep, IsTheStepLessTheAdjustmentNeverBelowZero) {
  EXPECT_EQ(start_step(59, 0), 1u);
  EXPECT_EQ(start_step(59, 1), 0u);
  EXPECT_EQ(start_step(10, 1), 0u);
  EXPECT_EQ(start_step(3000, 1), 99u);
}

TEST_F(JoinerCeremony, JoinsStoresTheSeedAndMergesTheSnapshot) {
  Script script;
  script.snapshot.members = {
      {"aa", "", "laptop", "m-a", *record::json::parse("{\"id\":\"x\"}"), "t1", 2},
      {"cc", "", "newer-but-lower", "m-c", std::nullopt, "t1", 4}};
  script.snapshot.tombstones = {{"dd", "", "s1"}};
  auto ended = join(script, 3000, 1);
  ASSERT_TRUE(ended.result) << ::testing::PrintToString(ended.result.error());

  EXPECT_EQ(ended.seen.frames, (std::vector{FrameTag::Hello, FrameTag::Spake1, FrameTag::Confirm}));
  // This 99 comes from 3000 / 30 - 1 and is unrelated to the 99 that the holder announces.
  EXPECT_EQ(ended.seen.hello, (frame::Hello{"home", 99, Intro{"desk", "mid-1"}}));
  EXPECT_TRUE(ended.seen.confirm_matched);
  ASSERT_EQ(subnets_.subnets.size(), 1u);
  EXPECT_EQ(subnets_.subnets[0].name, "home");
  EXPECT_EQ(subnets_.subnets[0].seed_hex, proto::identity::hex_encode(seed_of(7)));
  EXPECT_EQ(subnets_.subnets[0].epoch, 3u);
  const auto* added = roster_.find("home", "aa");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->label, "laptop");
  EXPECT_EQ(added->address, *record::json::parse("{\"id\":\"x\"}"));
  EXPECT_EQ(roster_.find("home", "cc")->label, "old");  // its lease epoch 9 is higher
  EXPECT_TRUE(roster_.is_tombstoned("home", "dd"));
  // The tombstone applies to the joined subnet alone, even though the roster also holds entries of
  // "work".
  EXPECT_FALSE(roster_.is_tombstoned("work", "dd"));
}

// Here the Seed frame ends after the epoch, without counts. The joiner has to accept the short
// form and still store the seed.
TEST_F(JoinerCeremony, AnEmptySnapshotLeavesTheRosterAlone) {
  auto ended = join(Script{});
  ASSERT_TRUE(ended.result) << ::testing::PrintToString(ended.result.error());
  EXPECT_EQ(subnets_.subnets.size(), 1u);
  EXPECT_EQ(roster_.members, roster_before_.members);
  EXPECT_EQ(roster_.tombstones, roster_before_.tombstones);
}

// Each row gives the stage, the reason and the delay that the holder sends, then the error and the
// frames expected from the joiner. The delay counts for reason 2, which yields busy(17), but not
// for reason 1, where 30 is dropped. An unknown reason such as 9 becomes a protocol error.
TEST_F(JoinerCeremony, AbortsEndTheCeremonyAtEachStage) {
  struct Row {
    Stage stage;
    std::uint8_t reason;
    std::uint64_t retry;
    PairingError error;
    std::vector<FrameTag> joiner_sent;
  };
  using enum FrameTag;
  const Row rows[] = {
      {Stage::Hello, 4, 0, PairingError::unknown_subnet("home"), {Hello}},
      {Stage::Hello, 1, 30, PairingError::busy(std::nullopt), {Hello}},
      {Stage::Hello, 3, 0, PairingError::clock_skew(), {Hello}},
      {Stage::Spake1, 2, 17, PairingError::busy(17), {Hello, Spake1}},
      {Stage::Spake1, 9, 0, PairingError::protocol("unknown abort reason 9"), {Hello, Spake1}},
      {Stage::Confirm, 5, 0, PairingError::wrong_code(), {Hello, Spake1, Confirm}},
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
    // The rows share the fixture's stores, so a row that left something behind would also spoil
    // those after it.
    expect_stores_unchanged();
  }
}

// The joiner checks the holder's MAC before it sends its own, so on a mismatch the Confirm is
// never sent. It cannot tell a wrong code from a changed MAC, and reports both alike.
TEST_F(JoinerCeremony, AWrongCodeSendsOneAbortInPlaceOfTheConfirm) {
  for (bool tamper : {false, true}) {
    Script script;
    if (tamper) {
      script.tamper_mac = true;
    } else {
      // The trailing space is enough to make the codes differ, so the code is used exactly as
      // given.
      script.code = "tulip-42 ";
    }
    auto ended = join(script);
    ASSERT_FALSE(ended.result);
    EXPECT_EQ(ended.result.error(), PairingError::wrong_code());
    EXPECT_EQ(ended.seen.frames, (std::vector{FrameTag::Hello, FrameTag::Spake1, FrameTag::Abort}));
    EXPECT_EQ(ended.seen.abort, (frame::Abort{6, 0}));
    expect_stores_unchanged();
  }
}

// Here the MACs match and the Confirm has gone out, yet a verdict of 0 still ends as a wrong code
// with nothing stored.
TEST_F(JoinerCeremony, ARefusingVerdictIsAWrongCode) {
  Script script;
  script.verdict = 0;
  auto ended = join(script);
  ASSERT_FALSE(ended.result);
  EXPECT_EQ(ended.result.error(), PairingError::wrong_code());
  EXPECT_EQ(ended.seen.frames, (std::vector{FrameTag::Hello, FrameTag::Spake1, FrameTag::Confirm}));
  expect_stores_unchanged();
}

// Reason 5 means a wrong code when it answers the Confirm, but after Done the joiner accepts
// nothing but the Seed, so the same reason is now a protocol error.
TEST_F(JoinerCeremony, AnAbortInPlaceOfTheSeedIsUnexpected) {
  Script script;
  script.abort_after_done = true;
  auto ended = join(script);
  ASSERT_FALSE(ended.result);
  EXPECT_EQ(ended.result.error(), PairingError::protocol("expected Seed, got Abort"));
  expect_stores_unchanged();
}

// The same seed lets the join succeed and merges the roster, but keeps the stored epoch 1 although
// the frame says 3. Another seed is refused before the roster is touched, so "bb" is not added.
TEST_F(JoinerCeremony, ASubnetAlreadyHeldMustHaveTheSameSeed) {
  ASSERT_TRUE(subnets_.create("home", seed_of(7), 1));
  Script same;
  same.snapshot.members = {{"aa", "", "laptop", "m-a", std::nullopt, "t1", 2}};
  auto ended = join(same);
  ASSERT_TRUE(ended.result) << ::testing::PrintToString(ended.result.error());
  EXPECT_EQ(subnets_.subnets.size(), 1u);
  EXPECT_EQ(subnets_.subnets[0].epoch, 1u);  // the record is kept as it was
  EXPECT_NE(roster_.find("home", "aa"), nullptr);

  // Takes new copies of the stores, which the first join has changed; without this the final
  // comparison would fail on "home" and "aa".
  SetUp();
  Script other;
  other.seed = seed_of(8);
  other.snapshot.members = {{"bb", "", "phone", "m-b", std::nullopt, "t1", 2}};
  ended = join(other);
  ASSERT_FALSE(ended.result);
  EXPECT_EQ(ended.result.error(),
            PairingError::protocol("seed store: subnet home is already held with another seed"));
  expect_stores_unchanged();
}

// No holder runs here, so the session has to end by itself without waiting for an answer.
TEST_F(JoinerCeremony, ARemoteIdThatIsNoKeyIsRefusedBeforeAnythingIsSent) {
  auto odd_end = network_->endpoint({net::testing::invalid_id(),
                                     {net::testing::ip("127.0.0.1:6003")},
                                     {std::string(endpoint::kAlpnPair)}});
  auto result = run(runtime_, [&]() -> Task<PairingResult<>> {
    auto conn = co_await endpoint::connect(*joiner_end_, odd_end->own_addr(),
                                           std::string(endpoint::kAlpnPair));
    // A failed connect gives a transport error, so the check of the kind below also shows that the
    // connection was made and the session itself refused the id.
    if (!conn) co_return std::unexpected(PairingError::transport(conn.error().to_string()));
    JoinerSession session({*conn, key(1), "home", "tulip-42", &subnets_, &roster_, 3000, 0, {}});
    auto ended = co_await JoinerSession::run(std::move(session));
    co_return ended;
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PairingError::Kind::Protocol);
  EXPECT_TRUE(result.error().text.starts_with("invalid remote id: ")) << result.error().text;
}

}  // namespace
}  // namespace mox::net::pairing
