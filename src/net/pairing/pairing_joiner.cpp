/*
 * Plays the joiner's side in strict turns, where each answer supplies what the next frame is
 * computed from, and the first failure ends the run with its error. The step from start_step goes
 * both into the Hello and into the transcript, so both ends prove the code over the same value.
 * The stores are touched after the last frame, the seed before the roster snapshot, so a conflict
 * over the seed leaves the roster alone too.
 */
#include "pairing_joiner.hpp"

#include <fmt/format.h>

#include "mox/platform/hex.hpp"
#include "ntp.hpp"
#include "pairing_spake.hpp"

namespace mox::net::pairing {
namespace {

using store::subnet::SubnetStoreErrorKind;

// The next frame when it is of the kind `tag` names; an Abort is the seed
// holder's refusal, told as its error.
template <class Frame>
[[nodiscard]] async::Task<PairingResult<Frame>> expect_frame(endpoint::RecvStream& recv,
                                                             FrameTag tag,
                                                             std::string_view own_subnet) {
  auto got = co_await wire::read_frame(recv);
  if (!got) co_return std::unexpected(got.error());
  // Looked for before the wanted kind, so that a refusal is told by its reason and not as an
  // unexpected frame.
  if (const auto* abort = std::get_if<frame::Abort>(&*got))
    co_return std::unexpected(wire::abort_to_error(abort->reason, abort->retry_secs, own_subnet));
  auto* wanted = std::get_if<Frame>(&*got);
  if (!wanted) co_return std::unexpected(wire::unexpected_frame(tag, *got));
  co_return std::move(*wanted);
}

// Records the subnet; one already held must have the seed we were given, or
// every proof made with it later would fail.
[[nodiscard]] PairingResult<> store_seed(store::subnet::SubnetStore& subnets,
                                         const std::string& name, const frame::Seed& seed) {
  auto created = subnets.create(name, seed.seed, seed.epoch);
  if (created) return {};
  // Only a name already held goes on to the comparison; another store error ends the join.
  if (created.error().kind != SubnetStoreErrorKind::AlreadyExists) {
    return std::unexpected(PairingError{
        PairingError::Protocol{fmt::format("seed store: {}", created.error().to_string())}});
  }
  // A held entry that is not found or whose hex does not decode counts as a different seed.
  const auto* held = subnets.find(name);
  const auto held_seed = held ? platform::hex::decode(held->seed_hex) : std::nullopt;
  // The form with both end iterators compares lengths too: 31 bytes against 32 are unequal, with
  // no read past the end.
  if (!held_seed ||
      !std::equal(held_seed->begin(), held_seed->end(), seed.seed.begin(), seed.seed.end())) {
    return std::unexpected(PairingError{PairingError::Protocol{
        fmt::format("seed store: subnet {} is already held with another seed", name)}});
  }
  return {};
}

void store_roster_snapshot(store::roster::RosterStore& roster, const std::string& subnet,
                           const RosterSnapshot& snapshot) {
  for (auto member : snapshot.members) {
    // The rows land under the subnet being joined, whatever name they came with.
    member.subnet = subnet;
    roster.upsert(std::move(member));
  }
  // Tombstones follow the members, so a key in both lists is upserted first and then passed to
  // tombstone with its stamp.
  for (const auto& tombstone : snapshot.tombstones) {
    roster.tombstone(subnet, tombstone.pubkey_hex, tombstone.stamp);
  }
}

}  // namespace

std::uint64_t start_step(std::uint64_t clock_secs, std::uint64_t step_adjustment) {
  const auto step = meet::totp_step(clock_secs).step;
  // Guards the unsigned subtraction, which would wrap to a huge step. Second 95 with adjustment 1
  // gives 3 - 1 = 2; second 20 is step 0 and stays 0.
  return step > step_adjustment ? step - step_adjustment : 0;
}

// Static and by value, so the coroutine's frame owns the session and its inputs remain valid
// across every suspension.
async::Task<PairingResult<>> JoinerSession::run(JoinerSession session) {
  auto& in = session.inputs_;
  auto opened = co_await in.connection->open_bi();
  if (!opened) {
    co_return std::unexpected(PairingError{
        PairingError::Transport{fmt::format("open_bi: {}", opened.error().to_string())}});
  }
  auto stream = std::move(*opened);
  auto& send = *stream.send;
  auto& recv = *stream.recv;
  // The holder's key is taken from the connection, not from a frame, which ties the proof to the
  // peer actually connected.
  auto peer_key = wire::remote_key(*in.connection);
  if (!peer_key) co_return std::unexpected(peer_key.error());

  const auto start = start_step(in.clock_secs, in.step_adjustment);
  Bytes hello = wire::encode_hello(in.subnet, start, in.intro);
  auto sent_hello = co_await wire::write_frame(send, std::move(hello));
  if (!sent_hello) co_return sent_hello;

  // Has to arrive before SPAKE2 starts, because its value is part of the transcript.
  auto value = co_await expect_frame<frame::Announce>(recv, FrameTag::Announce, in.subnet);
  if (!value) co_return std::unexpected(value.error());

  Transcript transcript{in.subnet, value->value, start, in.own_key, *peer_key};
  auto [pending, message_a] = spake::start(std::move(transcript), in.code);
  Bytes spake1 = wire::encode_spake1(message_a);
  auto sent_spake1 = co_await wire::write_frame(send, std::move(spake1));
  if (!sent_spake1) co_return sent_spake1;

  auto spake2 = co_await expect_frame<frame::Spake2>(recv, FrameTag::Spake2, in.subnet);
  if (!spake2) co_return std::unexpected(spake2.error());

  // The holder proves the code first: our own MAC exists only once its MAC was verified.
  auto mac = spake::finish(std::move(pending), spake2->message_b, spake2->mac);
  if (!mac) {
    auto aborted = co_await wire::send_abort(send, abort_reason::kWrongCode, 0);
    if (!aborted) co_return aborted;
    co_return std::unexpected(PairingError{PairingError::WrongCode{mac.error().detail}});
  }
  Bytes confirm = wire::encode_confirm(*mac);
  auto sent_confirm = co_await wire::write_frame(send, std::move(confirm));
  if (!sent_confirm) co_return sent_confirm;
  // Ends our sending side, so the Confirm must be the last frame written.
  auto finished = co_await send.finish();
  (void)finished;  // the Confirm is written; the verdict tells whether it arrived

  auto done = co_await expect_frame<frame::Done>(recv, FrameTag::Done, in.subnet);
  if (!done) co_return std::unexpected(done.error());
  // The holder's refusal of our MAC gives the same kind as our refusal of its MAC, so the host
  // retries in both cases.
  if (!done->accepted) co_return std::unexpected(PairingError{PairingError::WrongCode{}});

  // Read without expect_frame, so an Abort at this point is reported as an unexpected frame.
  auto last = co_await wire::read_frame(recv);
  if (!last) co_return std::unexpected(last.error());
  const auto* seed = std::get_if<frame::Seed>(&*last);
  if (!seed) co_return std::unexpected(wire::unexpected_frame(FrameTag::Seed, *last));

  auto stored = store_seed(*in.subnets, in.subnet, *seed);
  if (!stored) co_return stored;
  store_roster_snapshot(*in.roster, in.subnet, seed->snapshot);
  co_return PairingResult<>{};
}

}  // namespace mox::net::pairing
