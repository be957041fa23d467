/*
 * Runs one real side of the seed proof exchange against a coroutine that builds and reads the
 * messages by hand, over the transports in kTransports. In the fixture, endpoint 1 dials with
 * key(1) and endpoint 2 accepts with key(2). A test joins the script and the real side with &&, so
 * both progress on one runtime, and gets back a tuple of what the script saw and what exchange
 * returned. The fixture holds the connections, so a coroutine that finishes early does not take
 * the link from the other. The last test needs no script and runs its steps one after another.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "mox/testkit/in_process.hpp"
#include "mox/testkit/net_test_support.hpp"
#include "mox/testkit/recording_hooks.hpp"
#include "mox/testkit/test_transports.hpp"
#include "seedproofx.hpp"

// The exchange against peers that follow a script of their own: what one real
// side sends, and what it takes from a peer that breaks the rules.
namespace mox::net::seedproofx {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using async::Task;
using endpoint::BiStream;
using endpoint::ConnectionPtr;
using testing::id;
using testing::key;
using testing::Names;
using testing::RecordingHooks;
using testing::run;
using testing::snapshot_of;
using testing::subnets_of;

using Outcome = std::optional<Names>;

// The twenty equal bytes make a mismatch easy to set up: current("a", 1, 5) and current("a", 4, 5)
// share name and epoch, yet a proof made from one fails against the other. The last field, the
// previous seed, stays empty.
LocalSubnet current(std::string name, std::uint8_t seed, std::uint64_t epoch) {
  return {std::move(name), Bytes(20, seed), epoch, std::nullopt};
}

// The encoded body lives in the coroutine frame, so it lasts while the write is suspended. The
// message is taken by reference and must outlive the co_await in the caller.
Task<bool> send(endpoint::SendStream& send, const SeedProofMsg& message) {
  const Bytes body = message.encode();
  co_return co_await write_msg(send, body);
}

// A failed read and bytes that do not decode both come back as nullopt. A test that has to see a
// proper end of stream uses ends instead.
Task<std::optional<SeedProofMsg>> receive(endpoint::RecvStream& recv) {
  auto body = co_await read_msg(recv, kMaxMessage);
  if (!body) co_return std::nullopt;
  auto message = SeedProofMsg::decode(*body);
  if (!message) co_return std::nullopt;
  co_return *message;
}

// A well-formed message of another kind counts as no offer. The pointer from get_if points into
// the local message, so the offer is returned by value.
Task<std::optional<SeedProofMsg::Offer>> receive_offer(endpoint::RecvStream& recv) {
  auto message = co_await receive(recv);
  if (!message) co_return std::nullopt;
  auto* offer = std::get_if<SeedProofMsg::Offer>(&message->body);
  if (!offer) co_return std::nullopt;
  co_return *offer;
}

// Whether the stream ends cleanly next: no data, no reset.
Task<bool> ends(endpoint::RecvStream& recv) {
  auto chunk = co_await recv.read_chunk(1);
  // The result has two layers: the outer one is empty when the read failed, the inner one when the
  // peer has finished sending. Only the second counts as an end.
  co_return chunk && !*chunk;
}

class SeedProofPeers : public ::testing::TestWithParam<testing::Transport> {
 protected:
  // The real dialer, endpoint 1, against whatever accepts on endpoint 2.
  Task<Outcome> real_dialer(std::vector<LocalSubnet> subnets, HooksPtr hooks) {
    auto conn = co_await endpoint::dial_net(*one_, two_->own_addr());
    if (!conn) co_return std::nullopt;
    // The local conn dies when this coroutine returns, perhaps while the script is still reading
    // what was sent; the copy in the fixture keeps the link up.
    held_.push_back(*conn);
    co_return co_await exchange(*conn, key(1), SeedProofRole::Dialer, std::move(subnets),
                                std::move(hooks), nullptr);
  }

  // The real acceptor on endpoint 2.
  Task<Outcome> real_acceptor(std::vector<LocalSubnet> subnets, HooksPtr hooks) {
    auto conn = co_await two_->accept(std::string(endpoint::kAlpnNet));
    if (!conn) co_return std::nullopt;
    held_.push_back(*conn);
    co_return co_await exchange(*conn, key(2), SeedProofRole::Acceptor, std::move(subnets),
                                std::move(hooks), nullptr);
  }

  // A scripted side's stream: dialled from endpoint 1, or accepted on endpoint 2.
  Task<BiStream> scripted_dialer_stream() {
    // A failed dial throws at value() below and so stops the script, whereas real_dialer turns the
    // same failure into nullopt.
    auto conn = co_await endpoint::dial_net(*one_, two_->own_addr());
    held_.push_back(conn.value());
    auto stream = co_await held_.back()->open_bi();
    co_return std::move(stream.value());
  }
  Task<BiStream> scripted_acceptor_stream() {
    auto conn = co_await two_->accept(std::string(endpoint::kAlpnNet));
    held_.push_back(conn.value());
    // The dialer opens the stream and the acceptor takes it. Over QUIC a new stream shows up at
    // the peer once something is sent on it, so the dialing side has to speak first.
    auto stream = co_await held_.back()->accept_bi();
    co_return std::move(stream.value());
  }

  // The order of these members matters. The endpoints are made from network_ in their
  // initialisers, so it comes before them; destruction runs backwards, so the connections go first
  // and the runtime last.
  async::Runtime runtime_;
  std::unique_ptr<testing::TestNet> network_ = testing::TestNet::make(GetParam());
  testing::TestEndpointPtr one_ = network_->endpoint(1);
  testing::TestEndpointPtr two_ = network_->endpoint(2, {std::string(endpoint::kAlpnNet)});
  std::vector<ConnectionPtr> held_;  // open until the test ends
};

TEST_P(SeedProofPeers, TheAcceptorAnswersTheNamesItHoldsSortedOnce) {
  auto script = [&]() -> Task<std::vector<std::string>> {
    auto stream = co_await scripted_dialer_stream();
    // The offer is unsorted, names b twice and names x, which the acceptor lacks. The answer has
    // to be a, b: x is dropped, the second b folds into the first, and the order is by name.
    const SeedProofMsg offer{SeedProofMsg::Offer{fresh_nonce(), {"b", "a", "b", "x"}}};
    const bool sent = co_await send(*stream.send, offer);
    EXPECT_TRUE(sent);
    auto answer = co_await receive_offer(*stream.recv);
    co_return answer ? answer->names : std::vector<std::string>{"no answer"};
  };
  const std::vector<LocalSubnet> held{current("a", 1, 1), current("b", 2, 1)};
  // The captures of the inner lambda live in that temporary, not in the coroutine frame. It lasts
  // until the end of the full expression, so run has to complete the task within it, as it does
  // here.
  auto [names, acceptor] =
      run(runtime_, [&]() -> Task<std::tuple<std::vector<std::string>, Outcome>> {
        co_return co_await (script() && real_acceptor(held, nullptr));
      }());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(acceptor, std::nullopt);  // the script sent no proofs
}

TEST_P(SeedProofPeers, AnAcceptorThatHoldsNoneSendsAnEmptyOfferAndEnds) {
  auto script = [&]() -> Task<bool> {
    auto stream = co_await scripted_dialer_stream();
    const SeedProofMsg offer{SeedProofMsg::Offer{fresh_nonce(), {"a"}}};
    const bool sent = co_await send(*stream.send, offer);
    auto answer = co_await receive_offer(*stream.recv);
    const bool ended = co_await ends(*stream.recv);
    co_return sent&& answer && answer->names.empty() && ended;
  };
  const std::vector<LocalSubnet> held{current("b", 2, 1)};
  auto [seen, acceptor] = run(runtime_, [&]() -> Task<std::tuple<bool, Outcome>> {
    co_return co_await (script() && real_acceptor(held, nullptr));
  }());
  EXPECT_TRUE(seen);
  // The acceptor answered in good form, but without a shared name the exchange yields no set at
  // all, not an empty one.
  EXPECT_EQ(acceptor, std::nullopt);
}

TEST_P(SeedProofPeers, TheDialerEndsOnAnAnswerNamingASubnetItLacks) {
  auto script = [&]() -> Task<bool> {
    auto stream = co_await scripted_acceptor_stream();
    auto offer = co_await receive_offer(*stream.recv);
    EXPECT_TRUE(offer && offer->names == (std::vector<std::string>{"a", "b"}));
    // One good name does not save the answer: a was offered, zz was not, and the dialer drops the
    // whole exchange. The script then sees a clean end where proof lists would otherwise follow.
    const SeedProofMsg answer{SeedProofMsg::Offer{fresh_nonce(), {"a", "zz"}}};
    const bool sent = co_await send(*stream.send, answer);
    const bool ended = co_await ends(*stream.recv);
    co_return sent&& ended;
  };
  const std::vector<LocalSubnet> held{current("a", 1, 1), current("b", 2, 1)};
  auto [ended, dialer] = run(runtime_, [&]() -> Task<std::tuple<bool, Outcome>> {
    co_return co_await (script() && real_dialer(held, nullptr));
  }());
  EXPECT_TRUE(ended);
  EXPECT_EQ(dialer, std::nullopt);
}

TEST_P(SeedProofPeers, AReservedKindWhereAnOfferBelongsEndsTheExchange) {
  auto script = [&]() -> Task<bool> {
    auto stream = co_await scripted_dialer_stream();
    // A reserved message is valid to the decoder, so refusing it here falls to the exchange, which
    // wants an Offer first.
    const SeedProofMsg reserved{SeedProofMsg::Reserved0{}};
    co_return co_await send(*stream.send, reserved);
  };
  const std::vector<LocalSubnet> held{current("a", 1, 1)};
  auto [sent, acceptor] = run(runtime_, [&]() -> Task<std::tuple<bool, Outcome>> {
    co_return co_await (script() && real_acceptor(held, nullptr));
  }());
  EXPECT_TRUE(sent);
  EXPECT_EQ(acceptor, std::nullopt);
}

// A scripted acceptor that answers "a" and "b" with proofs made from its own
// seeds, then sends a roster and seed records of its choosing.
struct ForgingAcceptor {
  std::vector<LocalSubnet> seeds;  // what it proves with
  RosterSnapshot roster;
  std::vector<SeedRecord> records;
};

TEST_P(SeedProofPeers, OnlyWhatThePeerProvedIsTaken) {
  // The victim holds a and b at epoch 5. The records for b and z must fail because those subnets
  // were not proved, and the first one for a because epoch 5 is no newer than what is held. That
  // leaves a at epoch 6.
  const std::vector<SeedRecord> forged{{"b", Bytes(20, 9), 9},
                                       {"a", Bytes(20, 8), 5},
                                       {"a", Bytes(20, 7), 6},
                                       {"z", Bytes(20, 1), 9}};
  struct Row {
    const char* what;
    std::vector<LocalSubnet> acceptor_seeds;
    Outcome outcome;
    std::vector<Names> merges;
    std::vector<SeedRecord> adopted;
  };
  // The victim's seeds are 1 for a and 2 for b. The first row matches a and misses b with 3; the
  // second misses both, so nothing may reach the hooks.
  const Row rows[] = {
      {"proves a, not b",
       {current("a", 1, 5), current("b", 3, 5)},
       Names{"a"},
       {{"a"}},
       {{"a", Bytes(20, 7), 6}}},
      {"proves nothing", {current("a", 4, 5), current("b", 3, 5)}, std::nullopt, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The forged roster speaks for b and z as well, so a merge that shows a alone proves that the
    // victim filtered it.
    const ForgingAcceptor forger{row.acceptor_seeds, snapshot_of(key(2), {"a", "b", "z"}), forged};
    auto hooks = std::make_shared<RecordingHooks>(AdmissionPolicy::AllowPrevious,
                                                  snapshot_of(key(1), {"a"}));
    auto script = [&]() -> Task<bool> {
      auto stream = co_await scripted_acceptor_stream();
      auto offer = co_await receive_offer(*stream.recv);
      if (!offer) co_return false;
      const Nonce nonce = fresh_nonce();
      const std::vector<std::string> names{"a", "b"};
      const SeedProofMsg answer{SeedProofMsg::Offer{nonce, names}};
      const bool answered = co_await send(*stream.send, answer);
      // The victim's two proof lists, which the forger has no need to check.
      for (int i = 0; i < 2; ++i) (void)co_await receive(*stream.recv);
      // A context binds both keys and both nonces, the dialer's before the acceptor's, so the
      // forger needs the nonce it read and the one it sent. Its tags come from its own seeds and
      // fail wherever those differ from the victim's.
      const auto shared =
          shared_contexts(names, open_local_map(forger.seeds), key(1), key(2), offer->nonce, nonce);
      for (const auto& subnet : *shared) {
        const SeedProofMsg proofs{
            SeedProofMsg::Proofs{build_proof_list(subnet, SeedProofRole::Acceptor)}};
        const bool sent = co_await send(*stream.send, proofs);
        EXPECT_TRUE(sent);
      }
      // The forger minds nothing that comes back: the test checks what the victim took.
      (void)co_await read_msg(*stream.recv, kMaxMessage);
      // Nor whether its roster and records arrive: the victim's verdict shows that.
      const Bytes roster = encode_roster(forger.roster.members, forger.roster.tombstones);
      (void)co_await write_msg(*stream.send, roster);
      (void)co_await read_msg(*stream.recv, kMaxMessage);
      const Bytes records = encode_records(forger.records);
      (void)co_await write_msg(*stream.send, records);
      (void)co_await stream.send->finish();
      co_return answered;
    };
    // Lets go of the last row's connections before the same two endpoints link again.
    held_.clear();
    const std::vector<LocalSubnet> held{current("a", 1, 5), current("b", 2, 5)};
    auto [answered, dialer] = run(runtime_, [&]() -> Task<std::tuple<bool, Outcome>> {
      co_return co_await (script() && real_dialer(held, hooks));
    }());
    EXPECT_TRUE(answered);
    EXPECT_EQ(dialer, row.outcome);
    const auto calls = hooks->calls();
    std::vector<Names> merges;
    for (const auto& snapshot : calls.merged) merges.push_back(subnets_of(snapshot));
    EXPECT_EQ(merges, row.merges);
    EXPECT_EQ(calls.adopted, row.adopted);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, SeedProofPeers, ::testing::ValuesIn(testing::kTransports),
                         testing::transport_name);

// In-process only: over QUIC every peer proves a real key.
TEST(SeedProofPeersInProcess, ARemoteIdThatIsNoKeyEndsBeforeAnyStream) {
  async::Runtime runtime;
  auto network = inproc::Network::create();
  auto one = network->endpoint({id(1), {testing::ip("127.0.0.1:6001")}, {}});
  auto strange = network->endpoint(
      {testing::invalid_id(), {testing::ip("127.0.0.1:6003")}, {std::string(endpoint::kAlpnNet)}});
  // The in-process dial completes before anyone accepts, so dialing, exchange and accept can run
  // in turn.
  auto conn = run(runtime, endpoint::dial_net(*one, strange->own_addr()));
  ASSERT_TRUE(conn);
  EXPECT_EQ(run(runtime, exchange(*conn, key(1), SeedProofRole::Dialer, {current("a", 1, 1)},
                                  nullptr, nullptr)),
            std::nullopt);
  auto accepted = run(runtime, strange->accept(std::string(endpoint::kAlpnNet)));
  ASSERT_TRUE(accepted);
  // Had exchange opened a stream, accept_bi would return it. Running into the time limit is
  // therefore the expected result.
  EXPECT_EQ(runtime.block_on_for((*accepted)->accept_bi(), 50ms),
            std::unexpected(async::Abandoned::TimedOut));
}

}  // namespace
}  // namespace mox::net::seedproofx
