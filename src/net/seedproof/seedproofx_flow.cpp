/*
 * Carries the seed proof over one two-way stream and ends with the set of admitted subnets, or
 * none. The dialer offers a nonce and its names; the acceptor answers with its own nonce and the
 * names it holds too, and the order of that answer is the order of the proof lists both then send.
 * After verification, rosters and then seed records are swapped. The two run functions mirror each
 * other: a send added to one needs a read at the same place in the other. A failure before
 * verification admits nothing, while a later one leaves the outcome as it was.
 */
#include "seedproofx.hpp"

// The exchange on its stream: framing, each side's flow and the steps after
// the proof.
namespace mox::net::seedproofx {

namespace {

using endpoint::BiStream;
using Names = std::set<std::string>;

// A failed read, a refused length and a body that does not decode all come out as none, so callers
// have one failure to handle.
async::Task<std::optional<SeedProofMsg>> read_message(endpoint::RecvStream& recv) {
  auto body = co_await read_msg(recv, kMaxMessage);
  if (!body) co_return std::nullopt;
  auto message = SeedProofMsg::decode(*body);
  if (!message) co_return std::nullopt;
  co_return std::move(*message);
}

async::Task<std::optional<SeedProofMsg::Offer>> read_offer(endpoint::RecvStream& recv) {
  auto message = co_await read_message(recv);
  if (!message) co_return std::nullopt;
  // A well-formed message of the other kind ends the exchange here, as there is no step that could
  // use it.
  auto* offer = std::get_if<SeedProofMsg::Offer>(&message->body);
  if (!offer) co_return std::nullopt;
  co_return std::move(*offer);
}

// One proof list per shared subnet, all read before anything is sent back.
async::Task<std::optional<std::vector<std::vector<ProofEntry>>>> read_proof_lists(
    endpoint::RecvStream& recv, std::size_t count) {
  std::vector<std::vector<ProofEntry>> lists;
  for (std::size_t i = 0; i < count; ++i) {
    // The count comes from the agreed names, not from the peer, so a peer that sends fewer lists
    // leaves this read waiting or ended, and the whole result is then none.
    auto message = co_await read_message(recv);
    if (!message) co_return std::nullopt;
    auto* proofs = std::get_if<SeedProofMsg::Proofs>(&message->body);
    if (!proofs) co_return std::nullopt;
    lists.push_back(std::move(proofs->entries));
  }
  co_return lists;
}

async::Task<bool> send_message(endpoint::SendStream& send, const SeedProofMsg& message) {
  const Bytes body = message.encode();
  co_return co_await write_msg(send, body);
}

async::Task<bool> send_proof_lists(endpoint::SendStream& send,
                                   const std::vector<SharedSubnet>& shared, SeedProofRole role) {
  for (const auto& subnet : shared) {
    const SeedProofMsg proofs{SeedProofMsg::Proofs{build_proof_list(subnet, role)}};
    const bool sent = co_await send_message(send, proofs);
    // Stops at the first list that did not go out, because the peer counts lists by position.
    if (!sent) co_return false;
  }
  co_return true;
}

// Gives no result: a roster that is missing or does not decode is skipped, and the swap still
// counts as in step, since only this side's sending decides that.
async::Task<void> take_roster(endpoint::RecvStream& recv, const ExchangeSide& side,
                              const SeedProofOutcome& outcome) {
  auto body = co_await read_msg(recv, kMaxMessage);
  if (!body) co_return;
  auto snapshot = decode_roster(*body);
  if (!snapshot) co_return;
  // The filter runs before the hook, so merge_roster sees only entries of subnets this peer was
  // admitted to.
  side.hooks->merge_roster(admitted_entries(std::move(*snapshot), outcome));
}

async::Task<bool> give_roster(endpoint::SendStream& send, const ExchangeSide& side,
                              const SeedProofOutcome& outcome) {
  // Only the verified set is handed over, without the previous_only names. It may be empty, and
  // the body is still sent, because an empty snapshot encodes to eight bytes and the peer is
  // waiting for one.
  const auto snapshot = side.hooks->roster_snapshot(outcome.verified, side.own_addr);
  const Bytes body = encode_roster(snapshot.members, snapshot.tombstones);
  co_return co_await write_msg(send, body);
}

async::Task<void> take_records(endpoint::RecvStream& recv, const ExchangeSide& side,
                               const SeedProofOutcome& outcome) {
  auto body = co_await read_msg(recv, kMaxMessage);
  if (!body) co_return;
  auto records = decode_records(*body);
  if (!records) co_return;
  // Filtered against the index built when the exchange began; adopt_seed is then called once per
  // record left.
  for (const auto& record : adoptable_records(std::move(*records), outcome, side.local))
    side.hooks->adopt_seed(record.subnet, record.seed, record.epoch);
}

async::Task<bool> give_records(endpoint::SendStream& send, const ExchangeSide& side,
                               const SeedProofOutcome& outcome) {
  // Seeds go only to subnets where the peer proved the previous seed, since one that proved the
  // current seed already has it. With no such subnet the body is just a zero count, which still
  // keeps the peer's read in step.
  const Bytes body = encode_records(build_records(outcome.previous_only, side.local));
  co_return co_await write_msg(send, body);
}

using Give = async::Task<bool> (*)(endpoint::SendStream&, const ExchangeSide&,
                                   const SeedProofOutcome&);
using Take = async::Task<void> (*)(endpoint::RecvStream&, const ExchangeSide&,
                                   const SeedProofOutcome&);

// One body each way: the dialer gives first, the acceptor takes first.
async::Task<bool> swap(BiStream& stream, const ExchangeSide& side, const SeedProofOutcome& outcome,
                       Give give, Take take) {
  // The two sides need opposite orders: if both took first, each would wait for a body the other
  // had not sent.
  if (side.role == SeedProofRole::Dialer) {
    const bool sent = co_await give(*stream.send, side, outcome);
    if (!sent) co_return false;
    co_await take(*stream.recv, side, outcome);
    co_return true;
  }
  co_await take(*stream.recv, side, outcome);
  // The peer's body has been dealt with by now, so a failed send here loses only our half.
  co_return co_await give(*stream.send, side, outcome);
}

// The dialer opens the stream, the acceptor accepts it.
[[nodiscard]] async::Task<platform::IoResult<BiStream>> proof_stream(
    endpoint::Connection& connection, SeedProofRole role) {
  if (role == SeedProofRole::Dialer) co_return co_await connection.open_bi();
  co_return co_await connection.accept_bi();
}

// After verification: the roster and seed steps, only when the peer proved
// something and this side has hooks; then the end of this side's sending.
async::Task<std::optional<Names>> conclude(BiStream& stream, const ExchangeSide& side,
                                           const SeedProofOutcome& proved) {
  // Taken before the swaps, which cannot change it.
  auto result = outcome(proved);
  if (result && side.hooks) {
    // Records follow only when our roster went out; otherwise the peer would read the records body
    // where it expects the roster. If the peer has no hooks it just ends its sending, and the
    // takes here find nothing.
    const bool in_step = co_await swap_roster(stream, side, proved);
    if (in_step) co_await swap_records(stream, side, proved);
  }
  // The outcome stands; a stream that failed only leaves the peer without our end.
  (void)co_await stream.send->finish();
  co_return result;
}

}  // namespace

async::Task<std::optional<Bytes>> read_msg(endpoint::RecvStream& recv, std::size_t limit) {
  auto header = co_await recv.read_exact(4);
  if (!header) co_return std::nullopt;
  Reader reader(*header);
  // Exactly four bytes were read, so the reader has a whole u32 to give.
  const std::uint32_t length = *reader.u32();
  // Checked before the body is read, so the peer's length cannot ask for more than the limit.
  if (length == 0 || length > limit) co_return std::nullopt;
  auto body = co_await recv.read_exact(length);
  if (!body) co_return std::nullopt;
  co_return std::move(*body);
}

async::Task<bool> write_msg(endpoint::SendStream& send, std::span<const std::uint8_t> body) {
  // The same bounds as read_msg applies with kMaxMessage; keep the two together, or one side sends
  // what the other refuses.
  if (body.empty() || body.size() > kMaxMessage) co_return false;
  Bytes framed;
  framed.reserve(4 + body.size());
  // Length and body go into one buffer and out in one write; the reserve covers the four length
  // bytes as well.
  put_lp(framed, body);
  const auto written = co_await send.write_all(framed);
  co_return written.has_value();
}

async::Task<bool> swap_roster(BiStream& stream, const ExchangeSide& side,
                              const SeedProofOutcome& outcome) {
  // Hands back the task without being a coroutine itself, so the references must outlive the
  // await; conclude awaits it at once.
  return swap(stream, side, outcome, give_roster, take_roster);
}

async::Task<bool> swap_records(BiStream& stream, const ExchangeSide& side,
                               const SeedProofOutcome& outcome) {
  return swap(stream, side, outcome, give_records, take_records);
}

async::Task<std::optional<Names>> run_dialer(BiStream& stream, const ExchangeSide& side) {
  const Nonce dialer_nonce = fresh_nonce();
  std::vector<std::string> offered;
  for (const auto& subnet : side.subnets) offered.push_back(subnet.name);
  const SeedProofMsg offer{SeedProofMsg::Offer{dialer_nonce, std::move(offered)}};
  const bool offered_sent = co_await send_message(*stream.send, offer);
  if (!offered_sent) co_return std::nullopt;

  // The answer has the form of an offer: the acceptor's nonce and the names it chose.
  auto answer = co_await read_offer(*stream.recv);
  if (!answer) co_return std::nullopt;
  auto shared = shared_contexts(answer->names, side.local, side.dialer_key, side.acceptor_key,
                                dialer_nonce, answer->nonce);
  // An empty answer gives a present but empty vector, so it needs its own test. A name not held
  // locally gives none.
  if (answer->names.empty() || !shared) {
    // Nothing is admitted, whether the end reaches the peer or not.
    (void)co_await stream.send->finish();
    co_return std::nullopt;
  }

  // The dialer sends its lists first and reads afterwards, the reverse of the acceptor.
  const bool proofs_sent = co_await send_proof_lists(*stream.send, *shared, SeedProofRole::Dialer);
  if (!proofs_sent) co_return std::nullopt;
  auto lists = co_await read_proof_lists(*stream.recv, shared->size());
  if (!lists) co_return std::nullopt;
  const auto proved = verify_peer_proofs(*shared, *lists, SeedProofRole::Acceptor, side.peer_id_hex,
                                         side.hooks.get());
  co_return co_await conclude(stream, side, proved);
}

async::Task<std::optional<Names>> run_acceptor(BiStream& stream, const ExchangeSide& side) {
  auto offer = co_await read_offer(*stream.recv);
  if (!offer) co_return std::nullopt;
  // The set drops repeated names and sorts the rest: an offer of b, a, b with both held is
  // answered as a, b. That answer is also the order of the contexts on both sides.
  Names held;
  for (const auto& name : offer->names)
    if (side.local.contains(name)) held.insert(name);
  std::vector<std::string> names(held.begin(), held.end());

  const Nonce acceptor_nonce = fresh_nonce();
  const SeedProofMsg answer{SeedProofMsg::Offer{acceptor_nonce, names}};
  const bool answered = co_await send_message(*stream.send, answer);
  if (!answered) co_return std::nullopt;
  if (names.empty()) {
    // Nothing is admitted, whether the end reaches the peer or not.
    (void)co_await stream.send->finish();
    co_return std::nullopt;
  }

  const auto shared = shared_contexts(names, side.local, side.dialer_key, side.acceptor_key,
                                      offer->nonce, acceptor_nonce);
  // Each name was picked from side.local, so shared_contexts cannot fail here and shared is used
  // without a test.
  auto lists = co_await read_proof_lists(*stream.recv, shared->size());
  if (!lists) co_return std::nullopt;
  const bool proofs_sent =
      co_await send_proof_lists(*stream.send, *shared, SeedProofRole::Acceptor);
  if (!proofs_sent) co_return std::nullopt;
  const auto proved = verify_peer_proofs(*shared, *lists, SeedProofRole::Dialer, side.peer_id_hex,
                                         side.hooks.get());
  co_return co_await conclude(stream, side, proved);
}

async::Task<std::optional<Names>> exchange(endpoint::ConnectionPtr connection, PublicKey own_key,
                                           SeedProofRole role, std::vector<LocalSubnet> subnets,
                                           HooksPtr hooks, json::Value own_addr) {
  // The peer's key is taken from the connection rather than from a message, and it goes into the
  // contexts and to the policy hook.
  const auto remote = proto::identity::public_key_from_bytes(connection->remote_id().bytes);
  if (!remote) co_return std::nullopt;
  const bool dialer = role == SeedProofRole::Dialer;
  // Both sides must fill the dialer and acceptor keys alike, hence the swap by role. The subnets
  // are copied, not moved, because the next initializer builds the map from them. The struct lives
  // in this coroutine's frame, so the flows may hold references to it while they are suspended.
  ExchangeSide side{role,
                    dialer ? own_key : *remote,
                    dialer ? *remote : own_key,
                    proto::identity::pubkey_hex(*remote),
                    subnets,
                    open_local_map(subnets),
                    std::move(hooks),
                    std::move(own_addr)};
  auto stream = co_await proof_stream(*connection, role);
  if (!stream) co_return std::nullopt;
  if (dialer) co_return co_await run_dialer(*stream, side);
  co_return co_await run_acceptor(*stream, side);
}

}  // namespace mox::net::seedproofx
