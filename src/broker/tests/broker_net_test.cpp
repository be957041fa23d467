/*
 * Drives the broker's network commands through a client connection, with a fake host in place of a
 * real network. One test serves without a host; the others share a fixture whose FakeNetHost is
 * held by both test and broker, so a test can make dials or pairings fail and count what reached
 * the host. Replies are often compared as whole compact JSON, so key order and left-out keys count
 * too. Frames are read in the order they arrive: one left unread is taken for the answer to the
 * next request. An op_id makes a request run once, and its repeat answers with applied_now false.
 */
#include <gtest/gtest.h>

#include <thread>

#include "broker_test_support.hpp"
#include "fake_net_host.hpp"
#include "mox/platform/base64.hpp"

namespace mox::broker::testing {

namespace frame = wire::frame;
namespace msg = wire::msg;
namespace net = wire::net;

namespace {

using json = record::json::Value;

// Dialing and pairing answer with this long text when there is no host; the stream and presence
// kinds answer with a plain "net disabled".
constexpr std::string_view kUnbound = "net disabled: this broker was bound without a network host";

// The host is passed as a shared pointer so that a caller who keeps a copy, as the fixture does,
// can still steer and inspect it while the broker uses it.
ServedBroker serve_with_host(const store::Home& home, std::shared_ptr<net::NetHost> host) {
  return ServedBroker::serve({.home = home, .net_host = std::move(host)});
}

// Sends one request and gives the first frame that comes back.
frame::Envelope ask(TestClient& client, std::string kind, json payload = nullptr) {
  client.send(std::move(kind), std::move(payload));
  // Takes the next frame whatever its kind. The caller must have read all earlier frames, or must
  // mean to get one of them, as the loopback test does.
  auto reply = client.next();
  if (!reply) {
    ADD_FAILURE() << "no reply";
    // An empty envelope lets the caller run on to its own comparison instead of reading through an
    // empty optional.
    return {};
  }
  return std::move(*reply);
}

// Expects the reply to be an error and gives its message. A reply of another kind fails the test,
// shows its payload and yields an empty string, so message_of only sees error frames.
std::string error_of(TestClient& client, std::string kind, json payload = nullptr) {
  auto reply = ask(client, std::move(kind), std::move(payload));
  EXPECT_EQ(reply.kind, "error") << record::json::dump_compact(reply.payload);
  return reply.kind == "error" ? message_of(reply) : std::string{};
}

std::string compact(const frame::Envelope& envelope) {
  return record::json::dump_compact(envelope.payload);
}

// Reads the payload as a T. A payload that doesn't fit fails the test and gives a default T, so
// the checks after it still run.
template <class T>
T read_as(const frame::Envelope& envelope) {
  auto value = record::read<T>(envelope.payload);
  EXPECT_TRUE(value) << compact(envelope);
  return value ? *value : T{};
}

// Without an op the key is left out altogether, which makes the dial a plain one; with an op the
// dial is journaled. The letter picks the peer's node id.
json dial_req(std::optional<std::uint64_t> op = {}, char peer = 'b') {
  json req{{"addr", FakeNetHost::addr_of(FakeNetHost::node_hex(peer))}};
  if (op) req["op_id"] = *op;
  return req;
}

// Without a host a request can fail in two places, and the order is fixed: a bad payload is
// reported first, and only a good one gets the disabled text.
TEST(BrokerNetWithoutHost, EveryKindAnswersWithItsDisabledTextOrPayloadError) {
  TempHome home;
  auto served = ServedBroker::start(home);
  TestClient client(served.pipe);

  auto status = ask(client, "net-status");
  EXPECT_EQ(status.kind, "net-status-reply");
  // The whole text is compared, so this also shows that the node id is left out of the reply,
  // while addr is sent as null.
  EXPECT_EQ(compact(status), R"({"enabled":false,"addr":null,"conn_count":0})");

  struct Case {
    std::string kind;
    json payload;
    std::string message;
  };
  // A dial gives the same text with op 7 as without one: the "net-dial failed: " put before a
  // journaled dial's host error is not added here.
  const std::vector<Case> cases{
      {"net-dial", dial_req(), std::string(kUnbound)},
      {"net-dial", dial_req(7), std::string(kUnbound)},
      {"net-dial-loopback", nullptr, std::string(kUnbound)},
      {"pair-join", {{"subnet", "home"}, {"code", "1234"}}, std::string(kUnbound)},
      {"net-stream-open", {{"conn_id", 1}}, "net disabled"},
      {"net-stream-send", {{"stream_id", 1}, {"data_b64", "aGk="}}, "net disabled"},
      {"net-streams", nullptr, "net disabled"},
      {"net-stream-subscribe", {{"stream_id", 1}, {"from_seq", 0}}, "net disabled"},
      {"net-presence-subscribe", {{"from_seq", 0}}, "net disabled"},
      // The payload is read before the host is looked for.
      {"net-dial", json::object(), "bad net-dial payload: missing field `addr`"},
      {"pair-join", {{"subnet", "home"}}, "bad pair-join payload: missing field `code`"},
      {"net-stream-open", json::object(), "bad net-stream-open payload: missing field `conn_id`"},
      {"net-stream-send",
       {{"stream_id", 1}},
       "bad net-stream-send payload: missing field `data_b64`"},
      {"net-stream-subscribe",
       {{"stream_id", 1}},
       "bad net-stream-subscribe payload: missing field `from_seq`"},
      {"net-presence-subscribe", json::object(),
       "bad net-presence-subscribe payload: missing field `from_seq`"},
  };
  // All the cases run on one connection, so an error must not close it either.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(client, c.kind, c.payload), c.message) << c.kind << " " << c.payload.dump();

  // Three characters without padding are not valid base64, and that is found before the missing
  // host. Only the start is compared, as the rest is the decoder's own wording.
  const auto base64 = error_of(client, "net-stream-send", {{"stream_id", 1}, {"data_b64", "abc"}});
  EXPECT_TRUE(base64.starts_with("bad net-stream-send base64: ")) << base64;
}

// The order of the members matters: the broker needs home and host, and the client needs the
// broker's pipe. They are destroyed in reverse, so the client hangs up before the broker goes, and
// the home goes last.
class BrokerNetTest : public ::testing::Test {
 protected:
  TempHome home;
  std::shared_ptr<FakeNetHost> host = std::make_shared<FakeNetHost>();
  ServedBroker served = serve_with_host(home, host);
  TestClient client{served.pipe};
};

TEST_F(BrokerNetTest, StatusReportsTheHost) {
  // Sets the stage only; ask() fails the test itself when no reply comes.
  (void)ask(client, "net-dial", dial_req());
  auto status = read_as<msg::NetStatusReply>(ask(client, "net-status"));
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.node_id_hex, host->node_id_hex());
  EXPECT_EQ(status.addr, host->local_addr());
  EXPECT_EQ(status.conn_count, 1u);
}

// A dial without an op_id has no op_id key in its reply, and a host error comes back word for
// word, with nothing put before it.
TEST_F(BrokerNetTest, PlainDialRepliesWithTheConnectionAndHostErrorsAlone) {
  auto reply = ask(client, "net-dial", dial_req());
  ASSERT_EQ(reply.kind, "net-dialed");
  const std::string remote = FakeNetHost::node_hex('b');
  EXPECT_EQ(
      compact(reply),
      fmt::format(R"({{"conn_id":1,"remote_id_hex":"{}","applied_now":true,"remote_addr":{}}})",
                  remote, FakeNetHost::addr_of(remote).dump()));

  // The payload is well formed here, but the address in it is not, so the message names the
  // address and not the payload.
  EXPECT_EQ(error_of(client, "net-dial", {{"addr", "not an address"}}),
            "bad net-dial addr: expected an object with a string node_id");
  host->fail_dials(true);
  EXPECT_EQ(error_of(client, "net-dial", dial_req()), "peer unreachable");
}

// Op 7 is sent twice and dials once; the repeat gets the first connection's id. Op 8 fails and so
// is not marked as applied: sending it again runs it and reports applied_now true.
TEST_F(BrokerNetTest, JournaledDialRunsOnceAndAFailedOneStaysPending) {
  auto first = read_as<msg::NetDialed>(ask(client, "net-dial", dial_req(7)));
  auto second = read_as<msg::NetDialed>(ask(client, "net-dial", dial_req(7)));
  EXPECT_TRUE(first.applied_now);
  EXPECT_FALSE(second.applied_now);
  EXPECT_EQ(second.conn_id, first.conn_id);
  EXPECT_EQ(second.op_id, 7u);
  EXPECT_EQ(host->dials(), 1);

  host->fail_dials(true);
  // With an op_id the host's error gets the prefix "net-dial failed: ", which the plain dial above
  // goes without.
  EXPECT_EQ(error_of(client, "net-dial", dial_req(8)), "net-dial failed: peer unreachable");
  host->fail_dials(false);
  EXPECT_TRUE(read_as<msg::NetDialed>(ask(client, "net-dial", dial_req(8))).applied_now);

  // Closing the connection does not free its op id. A repeat of op 7 is told that the connection
  // is gone; it does not dial again.
  host->close_conn(first.conn_id);
  EXPECT_EQ(error_of(client, "net-dial", dial_req(7)),
            "dialed connection missing from the conn table");
}

// Dials and stream opens draw on one set of op ids. Op 7 belongs to the dial, so the open finds it
// applied but has no stream to give back; a client must not use an id for both.
TEST_F(BrokerNetTest, StreamOpenSharesTheDialsOpIds) {
  // Sets the stage only; ask() fails the test itself when no reply comes.
  (void)ask(client, "net-dial", dial_req(7));
  EXPECT_EQ(error_of(client, "net-stream-open", {{"conn_id", 1}, {"op_id", 7}}),
            "stream-open op already applied but its stream is no longer held (broker restarted); "
            "retry with a "
            "fresh op_id");
}

// The second broker is served from the same home and so finds op 7 applied, but its own host never
// made that connection. It must refuse, since dialing again would run the op twice.
TEST_F(BrokerNetTest, ARebindOnTheSameJournalKnowsTheOpButNotItsConnection) {
  // Sets the stage only; ask() fails the test itself when no reply comes.
  (void)ask(client, "net-dial", dial_req(7));
  auto fresh_host = std::make_shared<FakeNetHost>();
  auto rebound = serve_with_host(home, fresh_host);
  TestClient later(rebound.pipe);
  EXPECT_EQ(error_of(later, "net-dial", dial_req(7)),
            "net-dial op already applied but its connection is no longer held (broker restarted); "
            "retry with a "
            "fresh op_id");
  // No dial reached the new host for op 7, and an id not used before still works on the same
  // journal.
  EXPECT_EQ(fresh_host->dials(), 0);
  EXPECT_TRUE(read_as<msg::NetDialed>(ask(later, "net-dial", dial_req(9))).applied_now);
}

TEST_F(BrokerNetTest, StreamOpenAndSendWithAndWithoutOpIds) {
  const auto conn = read_as<msg::NetDialed>(ask(client, "net-dial", dial_req())).conn_id;
  EXPECT_EQ(error_of(client, "net-stream-open", {{"conn_id", 99}}), "no such conn 99");
  // Op 11 fails here and is used again below, where it succeeds with applied_now true: a failed
  // open leaves its id free to be tried again.
  EXPECT_EQ(error_of(client, "net-stream-open", {{"conn_id", 99}, {"op_id", 11}}),
            "net-stream-open failed: no such conn 99");

  auto plain = ask(client, "net-stream-open", {{"conn_id", conn}});
  // Stream id 1 shows that the two refused opens above took no id.
  EXPECT_EQ(compact(plain),
            fmt::format(R"({{"stream_id":1,"conn_id":{},"applied_now":true}})", conn));
  auto first = read_as<msg::NetStreamOpened>(
      ask(client, "net-stream-open", {{"conn_id", conn}, {"op_id", 11}}));
  auto again = read_as<msg::NetStreamOpened>(
      ask(client, "net-stream-open", {{"conn_id", conn}, {"op_id", 11}}));
  EXPECT_TRUE(first.applied_now);
  EXPECT_FALSE(again.applied_now);
  EXPECT_EQ(again.stream_id, first.stream_id);
  EXPECT_EQ(again.op_id, 11u);

  // One request is sent twice unchanged. The second is answered with applied_now false, and the
  // host still counts a single send.
  const json send{
      {"stream_id", first.stream_id}, {"data_b64", platform::base64::encode("hi")}, {"op_id", 12}};
  EXPECT_EQ(compact(ask(client, "net-stream-send", send)),
            fmt::format(R"({{"stream_id":{},"op_id":12,"applied_now":true}})", first.stream_id));
  EXPECT_FALSE(read_as<msg::NetSent>(ask(client, "net-stream-send", send)).applied_now);
  EXPECT_EQ(host->sends(), 1);

  // Without an op_id a send that succeeds is not answered at all.
  client.send("net-stream-send",
              {{"stream_id", first.stream_id}, {"data_b64", platform::base64::encode("!")}});
  // This request also works as a fence. Its reply is the first frame to come, so the send before
  // it was not answered, and it has been handled by the time the host's bytes are looked at.
  EXPECT_EQ(ask(client, "net-streams").kind, "net-streams-reply");
  // Op 12 wrote "hi" once and the plain send added "!". Had the repeat been applied too, this
  // would read "hihi!".
  EXPECT_EQ(host->sent_on(first.stream_id), (std::vector<std::uint8_t>{'h', 'i', '!'}));

  // A plain send is silent only when it succeeds; a failure is still answered, and with an op_id
  // it gets the usual prefix.
  EXPECT_EQ(error_of(client, "net-stream-send", {{"stream_id", 42}, {"data_b64", ""}}),
            "no such stream 42");
  EXPECT_EQ(
      error_of(client, "net-stream-send", {{"stream_id", 42}, {"data_b64", ""}, {"op_id", 13}}),
      "net-stream-send failed: no such stream 42");
  EXPECT_EQ(error_of(client, "net-stream-subscribe", {{"stream_id", 42}, {"from_seq", 0}}),
            "no such stream 42");
}

TEST_F(BrokerNetTest, LoopbackStreamsComeInPairsAndCarryBytesAcross) {
  auto loop = ask(client, "net-dial-loopback");
  EXPECT_EQ(
      compact(loop),
      fmt::format(R"({{"conn_id":1,"remote_id_hex":"{}","applied_now":true,"remote_addr":null}})",
                  host->node_id_hex()));
  // A second loopback dial gives back connection 1 and makes no new one.
  EXPECT_EQ(read_as<msg::NetDialed>(ask(client, "net-dial-loopback")).conn_id, 1u);

  const auto m =
      read_as<msg::NetStreamOpened>(ask(client, "net-stream-open", {{"conn_id", 1}})).stream_id;
  // One open gives two streams with ids next to each other: the opener's end is m and the
  // accepting end is m - 1. Sorting by id keeps the checks free of the order in the reply.
  auto streams = read_as<msg::NetStreamsReply>(ask(client, "net-streams")).streams;
  std::ranges::sort(streams, {}, &msg::NetStreamInfo::stream_id);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].stream_id, m - 1);
  EXPECT_FALSE(streams[0].initiated_locally);
  EXPECT_EQ(streams[1].stream_id, m);
  EXPECT_TRUE(streams[1].initiated_locally);
  for (const auto& s : streams) {
    EXPECT_EQ(s.conn_id, 1u);
    EXPECT_EQ(s.remote_id_hex, host->node_id_hex());
  }

  // What one end sends arrives at its partner; a subscription replays from its own from_seq.
  client.send("net-stream-subscribe", {{"stream_id", m - 1}, {"from_seq", 0}});
  client.send("net-stream-send", {{"stream_id", m}, {"data_b64", platform::base64::encode("one")}});
  client.send("net-stream-send",
              {{"stream_id", m}, {"data_b64", platform::base64::encode("two")}, {"finish", true}});
  // The first frame to come is not the reply to this request but the subscription's first chunk.
  // Four frames follow from the lines above: chunk 0, chunk 1, the end of the stream, and last the
  // net-streams reply.
  auto data = read_as<msg::NetStreamData>(ask(client, "net-streams"));
  EXPECT_EQ(data.seq, 0u);
  EXPECT_EQ(*platform::base64::decode(data.data_b64), (std::vector<std::uint8_t>{'o', 'n', 'e'}));
  EXPECT_EQ(read_as<msg::NetStreamData>(*client.next()).seq, 1u);
  // next_seq is one past the last chunk: "one" was 0 and "two" was 1, so it is 2.
  EXPECT_EQ(compact(*client.next()), fmt::format(R"({{"stream_id":{},"next_seq":2}})", m - 1));
  EXPECT_EQ(client.next()->kind, "net-streams-reply");

  // Starting from 1 skips "one" and gives "two" and the end again, so a finished stream can still
  // be replayed.
  client.send("net-stream-subscribe", {{"stream_id", m - 1}, {"from_seq", 1}});
  EXPECT_EQ(read_as<msg::NetStreamData>(*client.next()).seq, 1u);
  EXPECT_EQ(client.next()->kind, "net-stream-eof");
}

// Both requests go out before anything is read, because the event comes ahead of the dial's reply
// and ask() would take it for that reply.
TEST_F(BrokerNetTest, ADialIsAnnouncedToThePresenceSubscriberBeforeItsReply) {
  client.send("net-presence-subscribe", {{"from_seq", 0}});
  client.send("net-dial", dial_req());
  auto event = client.next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, "net-presence-event");
  EXPECT_EQ(read_as<msg::NetPresenceEvent>(*event).kind, "connected");
  EXPECT_EQ(client.next()->kind, "net-dialed");
}

// A stream's subscription goes to whoever subscribed last. Here `client` takes m - 1 over from
// `first`, so when `first` closes, the broker must drop its hold on m and on presence but leave m
// - 1 alone, though `first` had asked for it twice.
TEST_F(BrokerNetTest, TeardownDropsOnlySubscriptionsTheConnectionStillHolds) {
  // Sets the stage only; ask() fails the test itself when no reply comes.
  (void)ask(client, "net-dial-loopback");
  const auto m =
      read_as<msg::NetStreamOpened>(ask(client, "net-stream-open", {{"conn_id", 1}})).stream_id;
  {
    TestClient first(served.pipe);
    first.send("net-stream-subscribe", {{"stream_id", m}, {"from_seq", 0}});
    first.send("net-stream-subscribe", {{"stream_id", m - 1}, {"from_seq", 0}});
    first.send("net-stream-subscribe", {{"stream_id", m - 1}, {"from_seq", 0}});
    first.send("net-presence-subscribe", {{"from_seq", 0}});
    // Waiting for this reply makes sure the subscriptions of `first` are in place before `client`
    // sends its own. The two connections could otherwise race, and `first` might end up with m -
    // 1.
    EXPECT_EQ(ask(first, "net-streams").kind, "net-streams-reply");
    client.send("net-stream-subscribe", {{"stream_id", m - 1}, {"from_seq", 0}});
    EXPECT_EQ(ask(client, "net-streams").kind, "net-streams-reply");
  }
  // The broker notices the closed connection in its own time, so the test waits until the other
  // two subscriptions are gone before it checks the one that must stay.
  EXPECT_TRUE(testkit::eventually(
      [&] { return !host->has_presence_subscriber() && !host->has_stream_subscriber(m); }));
  EXPECT_TRUE(host->has_stream_subscriber(m - 1));

  // Bytes sent on m come out at its partner m - 1, so the frame shows that the subscription
  // `client` took over still delivers.
  client.send("net-stream-send",
              {{"stream_id", m}, {"data_b64", platform::base64::encode("still here")}});
  EXPECT_EQ(client.next()->kind, "net-stream-data");
}

// How a pairing ends, well or badly, is told in a pair-joined reply through its ok flag and class.
// An error frame is left for a request that is itself malformed, as the last check shows.
TEST_F(BrokerNetTest, PairJoinAnswersEveryOutcomeAsPairJoined) {
  auto joined =
      ask(client, "pair-join", {{"subnet", "home"}, {"code", "1234"}, {"responder_addr", nullptr}});
  EXPECT_EQ(joined.kind, "pair-joined");
  EXPECT_EQ(compact(joined), R"({"ok":true,"detail":"joined subnet 'home'"})");
  EXPECT_TRUE(host->last_pair()->responder.is_null());

  struct Case {
    net::PairError error;
    std::string reply;
  };
  // Both Busy cases share the class "rate-limited"; retry_after_secs is there only when the wait
  // is known, as with 30. The wrong-code text needs the x delimiter because it holds a bracket
  // followed by a quote, which would end a plain raw string.
  const std::vector<Case> cases{
      {net::PairError{net::PairError::NoSeedHolder{"nobody answered"}},
       R"({"ok":false,"class":"no-seed-holder","detail":"no seed-holder found: nobody answered"})"},
      {net::PairError{net::PairError::WrongCode{}},
       R"x({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})x"},
      {net::PairError{net::PairError::Busy{std::nullopt}},
       R"({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})"},
      {net::PairError{net::PairError::Busy{30}},
       R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited — retry in 30s"})"},
      {net::PairError{net::PairError::UnknownSubnet{"home"}},
       R"({"ok":false,"class":"unknown-subnet","detail":"responder holds no subnet 'home'"})"},
      {net::PairError{net::PairError::ClockSkew{}},
       R"({"ok":false,"class":"clock-skew","detail":"TOTP step rejected — check this machine's clock"})"},
      {net::PairError{net::PairError::Other{"socket closed"}},
       R"({"ok":false,"class":"other","detail":"socket closed"})"},
  };
  for (const auto& c : cases) {
    host->fail_pairing(c.error);
    auto reply = ask(client, "pair-join", {{"subnet", "home"}, {"code", "1234"}});
    EXPECT_EQ(reply.kind, "pair-joined");
    EXPECT_EQ(compact(reply), c.reply);
  }

  // What counts here is the address the host was handed, not how the pairing ends, so the reply is
  // dropped.
  const json responder = FakeNetHost::addr_of(FakeNetHost::node_hex('c'));
  // Sets the stage only; ask() fails the test itself when no reply comes.
  (void)ask(client, "pair-join",
            {{"subnet", "work"}, {"code", "9"}, {"responder_addr", responder}});
  EXPECT_EQ(host->last_pair()->responder, responder);
  EXPECT_EQ(error_of(client, "pair-join", {{"subnet", "s"}, {"code", "c"}, {"responder_addr", 5}}),
            "bad pair-join responder_addr: expected an object with a string node_id");
}

}  // namespace
}  // namespace mox::broker::testing
