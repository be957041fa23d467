/*
 * Sends brain requests as frames through a served broker into a NetHost and checks the reply
 * frames, so a check covers the whole path from the pipe to the peer and back. The first test
 * follows one connection from dial to loss, each step using the ids that earlier replies returned.
 * The second runs "pair-join" against scripted seed holders: the failing rows come first and must
 * leave no subnet record, then one join succeeds and must write it.
 */
#include <gtest/gtest.h>

#include "mox/net/net_host.hpp"
#include "mox/platform/text_file.hpp"
#include "mox/store/subnet.hpp"
#include "mox/testkit/frame_client.hpp"
#include "mox/testkit/in_process.hpp"
#include "mox/testkit/meet_holder.hpp"
#include "mox/testkit/net_host_peer.hpp"
#include "mox/testkit/served_broker.hpp"
#include "mox/testkit/temp_home.hpp"
#include "mox/testkit/test_transports.hpp"
#include "pairing_host.hpp"

namespace mox::net::nethost {
using wire::net::PairError;
namespace {

using async::Task;
using endpoint::Bytes;
using testing::id;
using wire::client::FrameClient;

// Takes the name by value so that the coroutine owns it: the lambda that calls this has already
// returned by the time the task runs.
[[nodiscard]] Task<std::expected<std::string, PairError>> joined(std::string subnet) {
  co_return "joined subnet '" + subnet + "'";
}

// Throws instead of using an assertion because it has to return a value; gtest reports the
// exception as a failure and ends the test. The payload is returned by value, since callers pass a
// temporary reply.
record::json::Value payload_of(const std::optional<wire::frame::Envelope>& envelope) {
  if (!envelope) throw std::runtime_error("no reply");
  return envelope->payload;
}

class NetHostThroughTheBroker : public ::testing::TestWithParam<testing::Transport> {};

// A brain's network requests through a broker bound with a network host, to a
// peer over each transport.
TEST_P(NetHostThroughTheBroker, DialOpenSendListSubscribeAndPresence) {
  auto network = testing::TestNet::make(GetParam());
  testing::MeshPeer peer(*network, 2);
  auto host = std::make_shared<NetHost>(Options{
      .endpoint = network->endpoint(1),
      .pair_join = [](endpoint::EndpointPtr, std::string subnet, std::string,
                      std::optional<endpoint::PeerAddr>) { return joined(std::move(subnet)); }});
  // Declared before the broker, so it is destroyed after it and the home outlasts everything
  // served from it.
  testkit::TempHome home;
  auto served = testkit::ServedBroker::serve({.home = home, .net_host = host});
  FrameClient brain(served.pipe);

  // Subscribed before the dial, so the "connected" event may reach the pipe ahead of the dial's
  // own reply.
  brain.send("net-presence-subscribe", {{"from_seq", 0}});
  brain.send("net-dial", {{"addr", endpoint::to_json(peer.addr())}});
  // Kept holds on to frames passed over while waiting for "net-dialed"; without it a presence
  // event that came first would be lost to the wait for it below.
  const auto dialed = payload_of(brain.next_of("net-dialed", {}, wire::client::Passed::Kept));
  const auto conn_id = dialed["conn_id"].get<std::uint64_t>();
  EXPECT_EQ(dialed["remote_id_hex"], peer.hex());
  EXPECT_EQ(dialed["remote_addr"], endpoint::to_json(peer.addr()));
  const auto connected = payload_of(brain.next_of("net-presence-event"));
  EXPECT_EQ(connected["kind"], "connected");
  EXPECT_EQ(connected["conn_id"], conn_id);

  brain.send("net-stream-open", {{"conn_id", conn_id}});
  const auto opened = payload_of(brain.next_of("net-stream-opened"));
  const auto stream_id = opened["stream_id"].get<std::uint64_t>();
  EXPECT_EQ(opened["conn_id"], conn_id);
  // The data is "hi" in base64, and `finish` ends the host's sending side in the same request,
  // which is why the peer can expect the end right after two bytes.
  brain.send("net-stream-send", {{"stream_id", stream_id}, {"data_b64", "aGk="}, {"finish", true}});

  // The peer reads "hi" and the end, and answers "yo" with its own end.
  auto link = peer.link();
  // The closure is a temporary captured by reference in the coroutine, so the coroutine must be
  // over before this statement ends; run() hands back its result within it.
  const auto heard = testing::run(peer.runtime(), [&]() -> Task<std::string> {
    auto accepted = co_await link->accept_bi();
    auto got = co_await accepted->recv->read_exact(2);
    // A successful read that holds no chunk is the end of the stream, so both layers are checked
    // below: the read must succeed and its value must be empty.
    auto end = co_await accepted->recv->read_chunk(8);
    const Bytes answer{'y', 'o'};
    auto answered = co_await accepted->send->write_all(answer);
    auto finished = co_await accepted->send->finish();
    // Any failed step, or data after "hi", yields an empty string, which the comparison after the
    // run reports.
    if (!got || !end || *end || !answered || !finished) co_return "";
    co_return testing::text_of(*got);
  }());
  EXPECT_EQ(heard, "hi");

  // The subscription comes after the peer has answered, and from_seq 0 asks for the stream from
  // its beginning, so an answer that arrived earlier is still delivered.
  brain.send("net-stream-subscribe", {{"stream_id", stream_id}, {"from_seq", 0}});
  const auto data = payload_of(brain.next_of("net-stream-data"));
  EXPECT_EQ(data["stream_id"], stream_id);
  EXPECT_EQ(data["seq"], 0);
  EXPECT_EQ(data["data_b64"], "eW8=");
  const auto eof = payload_of(brain.next_of("net-stream-eof"));
  // The answer came as one chunk with seq 0, so the end carries the next unused seq, 1.
  EXPECT_EQ(eof["next_seq"], 1);

  brain.send("net-streams");
  // The stream is still listed although both sides have ended it, now with `finished` set.
  const auto streams = payload_of(brain.next_of("net-streams-reply"))["streams"];
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["stream_id"], stream_id);
  EXPECT_EQ(streams[0]["remote_id_hex"], peer.hex());
  EXPECT_EQ(streams[0]["finished"], true);
  EXPECT_EQ(streams[0]["initiated_locally"], true);

  brain.send("net-status");
  const auto status = payload_of(brain.next_of("net-status-reply"));
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["node_id_hex"], host->node_id_hex());
  EXPECT_EQ(status["conn_count"], 1);

  // Cut from the peer's side, so the host learns of it from the transport and not from a request
  // of the brain.
  network->sever(*link);
  const auto disconnected = payload_of(brain.next_of("net-presence-event"));
  EXPECT_EQ(disconnected["kind"], "disconnected");
  // Presence seqs run without a gap: nothing else connected or disconnected since the dial.
  EXPECT_EQ(disconnected["seq"], connected["seq"].get<std::uint64_t>() + 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, NetHostThroughTheBroker,
                         ::testing::ValuesIn(testing::kTransports), testing::transport_name);

// "pair-join" through the broker runs the pairing host on the host's
// runtime, and each outcome comes back as "pair-joined" with its class.
TEST(NetHostThroughTheBrokerInProcess, PairJoinAnswersWithTheClassOfEachOutcome) {
  using pairing::testing::Script;
  using pairing::testing::Stage;
  using std::chrono::milliseconds;
  auto network = inproc::Network::create();
  testkit::TempHome home;
  pairhost::Config config{home};
  // Short limits keep the failing rows quick. The 2000 ms one shows up in the stalled row as
  // "ceremony exceeded 2s".
  config.timers = {milliseconds(600), milliseconds(20), milliseconds(2000), milliseconds(20),
                   meet::MeetOptions{milliseconds(250)}};
  config.clock = [] { return std::uint64_t{3000}; };
  config.machine_label = [] { return std::optional<std::string>("desk"); };
  config.machine_id = [] { return std::optional<std::string>("mid-1"); };
  auto host = std::make_shared<NetHost>(
      Options{.endpoint = network->endpoint({id(1), {testing::ip("127.0.0.1:7001")}, {}}),
              .pair_join = pairhost::pair_join_run(config)});
  auto served = testkit::ServedBroker::serve({.home = home, .net_host = host});
  FrameClient brain(served.pipe);

  auto script_of = [](Stage stage, std::uint8_t reason, std::uint64_t retry) {
    Script script;
    script.abort_at = stage;
    script.reason = reason;
    script.retry_secs = retry;
    return script;
  };
  // Its code differs from the "tulip-42" that the brain sends, so the confirmation fails.
  Script refusing;
  refusing.code = "another-code";
  Script stalling;
  stalling.stall_after_hello = true;
  // `detail` is only a prefix of the expected text, and an empty `retry` means that the reply must
  // not carry the field at all.
  struct Row {
    std::vector<Script> scripts;  // none: nobody at the address
    std::string class_;
    std::string detail;
    std::optional<std::uint64_t> retry;
  };
  // A retry of 30 shows twice, in the text "retry in 30s" and as retry_after_secs 30; the rows
  // scripted with 0 expect no such field.
  const Row rows[] = {
      {{}, "no-seed-holder", "no seed-holder found: connect failed: ", {}},
      {{refusing, refusing}, "wrong-code", "pairing confirmation failed (wrong code?)", {}},
      {{script_of(Stage::Hello, 2, 30)}, "rate-limited", "rate-limited \u2014 retry in 30s", 30},
      {{script_of(Stage::Hello, 4, 0)}, "unknown-subnet", "responder holds no subnet 'home'", {}},
      {{script_of(Stage::Hello, 3, 0)},
       "clock-skew",
       "TOTP step rejected \u2014 check this machine's clock",
       {}},
      {{stalling}, "other", "ceremony exceeded 2s", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.class_);
    // Lives for one row only, so a holder with the previous row's scripts is gone before the next
    // request.
    std::optional<testing::SeedHolder> holder;
    if (!row.scripts.empty())
      holder.emplace(*network, testing::SeedHolder::Options{.scripts = row.scripts});
    // With no holder, the request names an address where this test puts no endpoint, so the
    // connect itself fails.
    const auto responder =
        holder ? holder->addr() : endpoint::PeerAddr{id(9), {testing::ip("127.0.0.1:7009")}};
    brain.send("pair-join", {{"subnet", "home"},
                             {"code", "tulip-42"},
                             {"responder_addr", endpoint::to_json(responder)}});
    const auto reply = payload_of(brain.next_of("pair-joined"));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["class"], row.class_);
    EXPECT_TRUE(reply["detail"].get<std::string>().starts_with(row.detail)) << reply["detail"];
    if (row.retry) {
      EXPECT_EQ(reply["retry_after_secs"], *row.retry);
    } else {
      EXPECT_FALSE(reply.contains("retry_after_secs"));
    }
  }
  // None of the failed joins may have created the subnet file.
  EXPECT_FALSE(platform::text_file::exists(home.subnet_path()));

  testing::SeedHolder holder(*network, {.meet_step = 100, .scripts = {Script{}}});
  // No responder_addr this time: the host has to find the holder by itself.
  brain.send("pair-join", {{"subnet", "home"}, {"code", "tulip-42"}});
  const auto joined = payload_of(brain.next_of("pair-joined"));
  EXPECT_EQ(joined["ok"], true);
  EXPECT_EQ(joined["detail"], "joined subnet 'home'");
  EXPECT_FALSE(joined.contains("class"));
  // Loaded afresh from the home, so this proves that the join was saved and not just reported.
  EXPECT_NE(store::subnet::SubnetStore::load(home).find("home"), nullptr);
  EXPECT_EQ(host->conn_count(), 0u);  // the ceremony's connection is not a link
}

}  // namespace
}  // namespace mox::net::nethost
