#include <gtest/gtest.h>

#include "mox/net/in_process.hpp"
#include "mox/net/net_host.hpp"
#include "mox/testkit/served_broker.hpp"
#include "mox/testkit/temp_home.hpp"
#include "mox/wire/client.hpp"
#include "net_host_peer.hpp"

namespace mox::net::nethost {
namespace {

using async::Task;
using endpoint::Bytes;
using testing::id;
using wire::client::FrameClient;

Task<std::expected<std::string, PairError>> joined(std::string subnet) {
  co_return "joined subnet '" + subnet + "'";
}

record::json::Value payload_of(const std::optional<wire::frame::Envelope>& envelope) {
  if (!envelope) throw std::runtime_error("no reply");
  return envelope->payload;
}

// A brain's network requests through a broker bound with a network host, to a
// peer over the in-process transport.
TEST(NetHostThroughTheBroker, DialOpenSendListSubscribeAndPresence) {
  auto network = inproc::Network::create();
  testing::MeshPeer peer(*network, 2);
  auto host = std::make_shared<NetHost>(Options{
      .endpoint = network->endpoint({id(1), {testing::ip("127.0.0.1:7001")}, {}}),
      .pair_join = [](endpoint::EndpointPtr, std::string subnet, std::string,
                      std::optional<endpoint::PeerAddr>) { return joined(std::move(subnet)); }});
  testkit::TempHome home;
  auto served = testkit::ServedBroker::serve({.home = home, .net_host = host});
  FrameClient brain(served.pipe);

  brain.send("net-presence-subscribe", {{"from_seq", 0}});
  brain.send("net-dial", {{"addr", endpoint::to_json(peer.addr())}});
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
  brain.send("net-stream-send", {{"stream_id", stream_id}, {"data_b64", "aGk="}, {"finish", true}});

  // The peer reads "hi" and the end, and answers "yo" with its own end.
  auto link = peer.link();
  const auto heard = testing::run(peer.runtime(), [&]() -> Task<std::string> {
    auto accepted = co_await link->accept_bi();
    auto got = co_await accepted->recv->read_exact(2);
    auto end = co_await accepted->recv->read_chunk(8);
    const Bytes answer{'y', 'o'};
    auto answered = co_await accepted->send->write_all(answer);
    auto finished = co_await accepted->send->finish();
    if (!got || !end || *end || !answered || !finished) co_return "";
    co_return testing::text_of(*got);
  }());
  EXPECT_EQ(heard, "hi");

  brain.send("net-stream-subscribe", {{"stream_id", stream_id}, {"from_seq", 0}});
  const auto data = payload_of(brain.next_of("net-stream-data"));
  EXPECT_EQ(data["stream_id"], stream_id);
  EXPECT_EQ(data["seq"], 0);
  EXPECT_EQ(data["data_b64"], "eW8=");
  const auto eof = payload_of(brain.next_of("net-stream-eof"));
  EXPECT_EQ(eof["next_seq"], 1);

  brain.send("net-streams");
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

  inproc::inject_close(*link, "gone");
  const auto disconnected = payload_of(brain.next_of("net-presence-event"));
  EXPECT_EQ(disconnected["kind"], "disconnected");
  EXPECT_EQ(disconnected["seq"], 1);
}

}  // namespace
}  // namespace mox::net::nethost
