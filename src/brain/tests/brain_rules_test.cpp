/*
 * Drives a BrainClient against a fake broker and compares the frames it sends and the events it
 * hands up with written-out expectations. Most tests queue frames first and read them afterwards,
 * so the order of the pushes is the order in which the client judges them. Requests are taken from
 * the broker in the order they were sent, so one left unread would be mistaken for the next. The
 * output tests turn on which counter applies: a cold client keeps a single one for all sessions
 * and refuses gaps, a handed-off client keeps one per session and accepts them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "brain_fake_broker.hpp"
#include "mox/platform/base64.hpp"

namespace mox::brain::testing {

namespace frame = wire::frame;
namespace msg = wire::msg;
namespace net = wire::net;

namespace {

using platform::IoErrorKind;
using Events = std::vector<std::string>;
using namespace std::string_literals;

// Taking the value outright presumes well-formed JSON, so this suits only literals written in the
// tests.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

frame::Envelope stream_data(std::uint64_t stream, std::uint64_t seq, std::string_view data) {
  return msg::build_net_stream_data_envelope(stream, seq, bytes_of(data));
}

// Only the number varies; the other fields are fixed so that a test turns on the presence counter
// alone.
frame::Envelope presence(std::uint64_t seq) {
  return msg::build_net_presence_envelope({seq, "connected", 1, "ab"});
}

TEST(BrainConnect, ColdStartSaysHelloAndHasNoSession) {
  FakeBroker broker;
  auto client = BrainClient::over_stream(broker.client_end(), 1234).value();
  const auto hello = broker.request();
  EXPECT_EQ(hello.kind, "hello");
  EXPECT_EQ(hello.payload, parse(R"({"protocol_version":1,"role":"brain"})"));
  EXPECT_EQ(client.generation(), 0u);
  // The value is the one passed to over_stream, not a clock reading, so it can be compared
  // exactly.
  EXPECT_EQ(client.gen_start(), 1234u);

  // These requests address the active session, and a client has none until a spawn, an attach or a
  // hand-off gives it one. The resubscribe further down names its session as an argument, so it
  // goes out even here.
  EXPECT_EQ(describe(client.active_session().error()), "not found: no active session");
  EXPECT_EQ(describe(client.inject("x").error()), "not found: no active session");
  EXPECT_EQ(describe(client.input(1, bytes_of("x"), false).error()),
            "not found: no active session");
  EXPECT_EQ(describe(client.input_acked(1, bytes_of("x")).error()), "not found: no active session");
  EXPECT_EQ(describe(client.kill().error()), "not found: no active session");
  // Nothing went out for the refused requests: the next frame is this one.
  ASSERT_TRUE(client.resubscribe(3, 0));
  EXPECT_EQ(broker.request().kind, "subscribe");
}

TEST(BrainConnect, HandoffTakesTheNextGenerationAndResubscribesAsController) {
  FakeBroker broker;
  // In order: session, generation, resume point and generation start. The successor keeps session
  // 7 and resume point 31, counts the generation up from 4 to 5, and replaces 111 with its own
  // start, 5555.
  const HandoffSnapshot old{7, 4, 31, 111};
  auto client = BrainClient::handoff_over_stream(broker.client_end(), old, 5555).value();
  EXPECT_EQ(broker.request().kind, "hello");
  const auto subscribe = broker.request();
  EXPECT_EQ(subscribe.kind, "subscribe");
  EXPECT_EQ(subscribe.payload, parse(R"({"session_id":7,"from_seq":31,"intent":"control"})"));
  EXPECT_EQ(client.generation(), 5u);
  EXPECT_EQ(client.gen_start(), 5555u);
  EXPECT_EQ(client.active_session().value(), 7u);
  // Nothing has been read yet, so the resume point is still the 31 it was given.
  EXPECT_EQ(client.handoff_snapshot(), (HandoffSnapshot{7, 5, 31, 5555}));
}

TEST(BrainConnect, RequestsCarryTheActiveSession) {
  FakeBroker broker;
  // The helper leaves no hello or subscribe unread: the first frame taken below is already the
  // inject.
  auto client = handed_off_client(broker, {7, 0, 0, 0});
  ASSERT_TRUE(client.inject("hi\n"));
  ASSERT_TRUE(client.input(9, bytes_of("\x01"), false));
  ASSERT_TRUE(client.input_acked(10, bytes_of("ok")));
  ASSERT_TRUE(client.kill());
  // The payloads are compared as text, which also pins the order of the fields and that inject
  // leaves op_id out instead of sending null. The data travels as base64: the three bytes of
  // "hi\n" become "aGkK", the single byte 1 becomes "AQ==".
  const std::pair<std::string, std::string> expected[] = {
      {"input", R"({"session_id":7,"data_b64":"aGkK","ack":true})"},
      {"input", R"({"session_id":7,"data_b64":"AQ==","op_id":9,"ack":false})"},
      {"input", R"({"session_id":7,"data_b64":"b2s=","op_id":10,"ack":true})"},
      {"kill", R"({"session_id":7})"},
  };
  for (const auto& [kind, payload] : expected) {
    const auto request = broker.request();
    EXPECT_EQ(request.kind, kind);
    EXPECT_EQ(json::dump_compact(request.payload), payload);
  }
}

TEST(BrainConnect, UnservedPipeIsNotFound) {
  // The process id keeps runs of this test that overlap from sharing a name.
  const auto name = fmt::format("mox-brain-test-nobody-{}", ::getpid());
  auto cold = BrainClient::connect(name, 0);
  ASSERT_FALSE(cold);
  EXPECT_EQ(cold.error().kind, IoErrorKind::NotFound);
  auto successor = BrainClient::connect_handoff(name, {1, 0, 0, 0}, 0);
  ASSERT_FALSE(successor);
  EXPECT_EQ(successor.error().kind, IoErrorKind::NotFound);
}

// A snapshot has to name a session, so asking for one too early ends the process instead of
// returning an error; a caller must have an active session first. EXPECT_DEATH runs the call in a
// child process and looks for the text in what it writes to stderr.
TEST(BrainConnectDeathTest, SnapshotWithoutSessionIsFatal) {
  FakeBroker broker;
  auto client = cold_client(broker);
  // The call dies before it returns anything.
  EXPECT_DEATH((void)client.handoff_snapshot(), "snapshot before a session exists");
}

TEST(BrainOutput, ColdClientTakesOutputInOrderAndFailsOnAGap) {
  FakeBroker broker;
  auto client = cold_client(broker);
  broker.push_output(1, 0, "a");
  broker.push_output(1, 0, "dup");
  broker.push_output(1, 1, "b");
  // Piece 3 comes while 2 is due. It is reported as a gap and lost, and the counter stays at 2, so
  // the piece 2 behind it is still taken.
  broker.push_output(1, 3, "d");
  broker.push_output(1, 2, "c");
  // One counter serves every session: another session's pieces are judged by it.
  broker.push_output(2, 0, "old");
  broker.push_output(2, 5, "ahead");
  broker.push_output(2, 3, "y");
  // Eight pieces give six results, because "dup" and "old" lie below the counter and are dropped
  // without an event. After "c" the counter wants 3, so session 2 is refused at 5 and accepted at
  // 3, although that is the first piece taken from it.
  EXPECT_EQ(read_events(client, 5),
            (Events{"output 1 #0 a", "output 1 #1 b", "invalid data: output gap: got seq 3 want 2",
                    "output 1 #2 c", "invalid data: output gap: got seq 5 want 3"}));
  EXPECT_EQ(read_events(client, 1), (Events{"output 2 #3 y"}));
}

// A piece uses up its number even when its base64 is bad. Piece 0 fails to decode, the counter
// moves to 1, the second piece 0 is then dropped as a duplicate, and piece 1 follows with no gap.
// Sending a damaged piece again therefore does not bring it back.
TEST(BrainOutput, CounterMovesBeforeTheDataIsDecoded) {
  const std::string bad_b64 = "!!bad===";
  // The expected text is taken from the decoder itself, so its wording can change without breaking
  // this test.
  const std::string decode_error =
      "invalid data: " + platform::base64::decode(bad_b64).error().to_string();
  for (bool after_handoff : {false, true}) {
    SCOPED_TRACE(after_handoff ? "after a hand-off" : "cold");
    FakeBroker broker;
    auto client = after_handoff ? handed_off_client(broker, {1, 0, 0, 0}) : cold_client(broker);
    broker.push("output", parse(R"({"session_id":1,"seq":0,"data_b64":"!!bad==="})"));
    broker.push_output(1, 0, "again");
    broker.push_output(1, 1, "next");
    EXPECT_EQ(read_events(client, 2), (Events{decode_error, "output 1 #1 next"}));
  }
}

// Session 7 starts at the snapshot's 5: 3 is dropped, 9 is taken across the gap and moves the
// counter to 10, the second 9 is dropped, and 10 is taken. Session 8 has no counter yet, so its
// first piece, 4, sets one; after that 2 is old and 6 is taken although 5 never came.
TEST(BrainOutput, AfterAHandoffEachSessionHasItsOwnCounterAndGapsAreTaken) {
  FakeBroker broker;
  auto client = handed_off_client(broker, {7, 0, 5, 0});
  broker.push_output(7, 3, "already seen");
  broker.push_output(7, 9, "nine");  // the backlog no longer reached back to 5
  broker.push_output(7, 9, "dup");
  broker.push_output(8, 4, "first of 8");
  broker.push_output(8, 2, "old of 8");
  broker.push_output(8, 6, "later of 8");
  broker.push_output(7, 10, "ten");
  EXPECT_EQ(read_events(client, 4), (Events{"output 7 #9 nine", "output 8 #4 first of 8",
                                            "output 8 #6 later of 8", "output 7 #10 ten"}));
  const auto snapshot = client.handoff_snapshot();
  // The resume point is one past the last piece taken from session 7, 10 + 1 = 11; the pieces of
  // session 8 have no part in it.
  EXPECT_EQ(snapshot, (HandoffSnapshot{7, 1, 11, 2000}));

  // The next successor starts where this one stopped.
  FakeBroker next_broker;
  // Generation 1 becomes 2, and the resume point 11 makes the replayed 9 and 10 old, so no output
  // is handed up twice across the hand-off.
  auto successor = handed_off_client(next_broker, snapshot, 3000);
  EXPECT_EQ(successor.generation(), 2u);
  next_broker.push_output(7, 9, "nine");
  next_broker.push_output(7, 10, "ten");
  next_broker.push_output(7, 11, "eleven");
  EXPECT_EQ(read_events(successor, 1), (Events{"output 7 #11 eleven"}));
}

TEST(BrainOutput, SubscribeSetsOnlyAPerSessionCounter) {
  {
    FakeBroker broker;
    auto client = handed_off_client(broker, {7, 0, 0, 0});
    // After a hand-off, subscribing at 20 sets the counter of session 8 alone: 19 is dropped and
    // 20 is the first piece taken.
    ASSERT_TRUE(client.subscribe(8, 20, net::AttachIntent::Viewer, "watcher"));
    EXPECT_EQ(json::dump_compact(broker.request().payload),
              R"({"session_id":8,"from_seq":20,"intent":"viewer","by":"watcher"})");
    broker.push_output(8, 19, "before");
    broker.push_output(8, 20, "x");
    EXPECT_EQ(read_events(client, 1), (Events{"output 8 #20 x"}));
  }
  {
    FakeBroker broker;
    auto client = cold_client(broker);
    // On a cold client the from_seq goes into the request but leaves the shared counter alone, so
    // piece 0 is still taken. Had it moved to 20, that piece would be dropped as old. Without a
    // name the "by" field is left out.
    ASSERT_TRUE(client.subscribe(8, 20, net::AttachIntent::Take, std::nullopt));
    EXPECT_EQ(json::dump_compact(broker.request().payload),
              R"({"session_id":8,"from_seq":20,"intent":"take"})");
    broker.push_output(8, 0, "y");
    EXPECT_EQ(read_events(client, 1), (Events{"output 8 #0 y"}));
  }
}

TEST(BrainOutput, AttachTakesTheSessionAndItsResumePoint) {
  FakeBroker broker;
  auto client = cold_client(broker, 42);
  // Unlike subscribe, attach moves a cold client's single counter to the given number and makes
  // the session active. With 20 due, 19 is dropped, 21 is a gap and 20 is taken, which leaves 21
  // as the resume point. The generation stays 0, since attaching is no hand-off.
  ASSERT_TRUE(client.attach(8, 20));
  const auto subscribe = broker.request();
  EXPECT_EQ(subscribe.kind, "subscribe");
  EXPECT_EQ(json::dump_compact(subscribe.payload),
            R"({"session_id":8,"from_seq":20,"intent":"control"})");
  EXPECT_EQ(client.active_session().value(), 8u);
  broker.push_output(8, 19, "before");
  broker.push_output(8, 21, "ahead");
  broker.push_output(8, 20, "z");
  EXPECT_EQ(read_events(client, 2),
            (Events{"invalid data: output gap: got seq 21 want 20", "output 8 #20 z"}));
  EXPECT_EQ(client.handoff_snapshot(), (HandoffSnapshot{8, 0, 21, 42}));
}

// The first piece seen of a stream sets that stream's counter, so stream 4 may begin at 5 and
// stream 9 at 100. A gap is refused, as with a cold client's output: 8 is lost while 7 is due, 7
// is still taken afterwards, and stream 9 is not held up by it.
TEST(BrainStreams, StreamDataIsTakenInOrderPerStream) {
  FakeBroker broker;
  auto client = cold_client(broker);
  broker.push(stream_data(4, 5, "a"));
  broker.push(stream_data(4, 5, "dup"));
  broker.push(stream_data(4, 6, "b"));
  broker.push(stream_data(4, 8, "c"));
  broker.push(stream_data(9, 100, "other"));
  broker.push(stream_data(4, 7, "d"));
  EXPECT_EQ(read_events(client, 5), (Events{"stream 4 #5 a", "stream 4 #6 b",
                                            "invalid data: stream 4 gap: got seq 8 want 7",
                                            "stream 9 #100 other", "stream 4 #7 d"}));
}

// The counter starts from whatever number comes first, so beginning at 12 is no gap. Then 11 is
// old and dropped, 14 is refused because 13 is due, and 13 is taken.
TEST(BrainPresence, TheFirstEventSetsTheCounter) {
  FakeBroker broker;
  auto client = cold_client(broker);
  for (std::uint64_t seq : {12, 11, 14, 13}) broker.push(presence(seq));
  EXPECT_EQ(read_events(client, 3),
            (Events{"presence #12 connected", "invalid data: presence gap: got seq 14 want 13",
                    "presence #13 connected"}));
}

// Asks a default-made event which alternative it holds, so the table below names types and stays
// right if the alternatives are reordered. T must be default-constructible.
template <class T>
std::size_t index_of() {
  return BrainEvent{T{}}.value.index();
}

TEST(BrainEvents, EachKindIsHandedUpAsItsEvent) {
  using E = BrainEvent;
  // The last two rows show that kinds are matched with their case, "Exit" not being "exit", and
  // that an unknown kind is no error: it comes up as Other with its envelope unchanged.
  const struct {
    std::string kind, payload;
    std::size_t index;
  } rows[] = {
      {"spawned", R"({"session_id":3,"pid":null})", index_of<E::Spawned>()},
      {"exit", R"({"session_id":3,"code":0})", index_of<E::Exit>()},
      {"subscribed", R"({"session_id":3,"role":"controller"})", index_of<E::Subscribed>()},
      {"size", R"({"session_id":3,"rows":24,"cols":80})", index_of<E::Size>()},
      {"displaced", R"({"session_id":3,"by":"x"})", index_of<E::Displaced>()},
      {"viewer_evicted", R"({"session_id":3})", index_of<E::ViewerEvicted>()},
      {"applied", R"({"session_id":3,"op_id":1})", index_of<E::Applied>()},
      {"net-status-reply", R"({"enabled":false})", index_of<E::NetStatus>()},
      {"net-dialed", R"({"conn_id":1,"remote_id_hex":"ab"})", index_of<E::NetDialed>()},
      {"net-stream-opened", R"({"stream_id":1,"conn_id":1})", index_of<E::NetStreamOpened>()},
      {"net-sent", R"({"stream_id":1,"op_id":2})", index_of<E::NetSent>()},
      {"net-streams-reply", R"({})", index_of<E::NetStreams>()},
      {"sessions-reply",
       R"({"sessions":[{"session_id":1,"endpoint":"e","resume_seq":4,"controller_by":null}]})",
       index_of<E::Sessions>()},
      {"pair-joined", R"({"ok":true})", index_of<E::PairJoined>()},
      {"net-stream-eof", R"({"stream_id":1,"next_seq":3})", index_of<E::NetStreamEof>()},
      {"error", R"({"message":"boom"})", index_of<E::Error>()},
      {"Exit", R"({"session_id":3})", index_of<E::Other>()},
      {"brain-restarted", R"({"honored":false})", index_of<E::Other>()},
  };
  FakeBroker broker;
  auto client = cold_client(broker);
  // One client reads every row, so an exit, a displaced or an error does not stop later reads;
  // here they are events like the others.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    broker.push(row.kind, parse(row.payload));
    auto event = client.recv_event();
    ASSERT_TRUE(event) << event.error().message;
    EXPECT_EQ(event->value.index(), row.index);
    // get gives null unless the event holds that type, so each of these blocks runs only for its
    // own rows.
    if (auto* sessions = event->get<E::Sessions>()) {
      ASSERT_EQ(sessions->sessions.size(), 1u);
      EXPECT_EQ(sessions->sessions[0].resume_seq, 4u);
    }
    if (auto* error = event->get<E::Error>()) {
      EXPECT_EQ(error->message, "boom");
    }
    if (auto* other = event->get<E::Other>()) {
      EXPECT_EQ(other->envelope.kind, row.kind);
      EXPECT_EQ(other->envelope.payload, parse(row.payload));
    }
  }
}

TEST(BrainEvents, PayloadThatDoesNotDecodeIsInvalidDataAndTheNextFrameReads) {
  const std::pair<std::string, std::string> rows[] = {
      {"spawned", R"({"pid":1})"},
      {"output", R"({"session_id":1,"seq":"0","data_b64":""})"},
      {"net-stream-data", R"({"stream_id":1,"seq":0})"},
      {"net-presence-event", R"({"seq":0,"conn_id":1,"remote_id_hex":"ab"})"},
  };
  // Paired with the rows by index, so the two lists must be kept in the same order.
  const std::string messages[] = {
      "invalid data: missing field `session_id`",
      "invalid data: invalid type: string \"0\", expected u64",
      "invalid data: missing field `data_b64`",
      "invalid data: missing field `kind`",
  };
  FakeBroker broker;
  auto client = cold_client(broker);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    broker.push(rows[i].first, parse(rows[i].second));
    EXPECT_EQ(describe(client.recv_event()), messages[i]);
  }
  // The "output" row failed before its number could be read, so the counter did not move and piece
  // 0 is still due. Bad base64, by contrast, does use up its number.
  broker.push_output(1, 0, "fine");
  EXPECT_EQ(read_events(client, 1), (Events{"output 1 #0 fine"}));
}

// An empty marker is found in any bytes, even none, and a marker longer than the bytes is never
// found. The s suffix keeps the zero byte and what follows it in the strings; a plain literal
// would be cut there.
TEST(BrainHelpers, BytesContain) {
  const struct {
    std::string bytes, marker;
    bool found;
  } rows[] = {
      {"", "", true},
      {"abc", "", true},
      {"", "a", false},
      {"hello world", "o w", true},
      {"hello", "hello!", false},
      {"ab\0cd"s, "b\0c"s, true},
      {"abab", "ba", true},
      {"aab", "abb", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(bytes_contain(bytes_of(row.bytes), bytes_of(row.marker)), row.found)
        << row.bytes << " / " << row.marker;
}

// The clock is read before the call, so the result cannot be smaller unless the clock is set back
// in between. The 5000 ms above it leave room for a slow machine.
TEST(BrainHelpers, NowMsFollowsTheWallClock) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto now = now_ms();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LT(now, static_cast<std::uint64_t>(before) + 5000);
}

}  // namespace
}  // namespace mox::brain::testing
