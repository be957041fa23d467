/*
 * Runs a broker with real child processes and talks to it over client connections. The tests
 * follow a session from spawn through input, resize and replay to its exit, and check the exact
 * error texts for requests that are refused. They read frames through next_of, by kind, and wait
 * with eventually where the broker finishes work after its answer. Session ids are counted per
 * broker, and each test has a broker of its own, so the first spawn in a test gets id 1.
 */
#include <gtest/gtest.h>

#include <thread>

#include "broker_test_support.hpp"

namespace mox::broker::testing {

namespace frame = wire::frame;
namespace msg = wire::msg;
namespace net = wire::net;

namespace {

// The broker is started from home, so home must be declared first; it then also outlives the
// broker.
class BrokerTest : public ::testing::Test {
 protected:
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
};

TEST_F(BrokerTest, SpawnTypeSeeEchoKillAndExit) {
  TestClient client(served.pipe);
  const auto id = spawn_session(client, "cat", {});
  EXPECT_EQ(id, 1u);
  EXPECT_TRUE(served.broker.session_pid(id).has_value());
  client.send_record("input", input_request(id, "hello-mox\n"));
  EXPECT_TRUE(output_contains(client, id, "hello-mox"));

  client.send_record("kill", msg::KillReq{id});
  auto exit = client.next_of("exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(record::read<msg::ExitEvent>(exit->payload)->session_id, id);
  // The exit event does not promise that the session's entry is already gone, so the count is
  // waited for.
  EXPECT_TRUE(testkit::eventually([&] { return served.broker.session_count() == 0; }));
}

// Ids go 1, refused, refused, 2: neither a program that can't be started nor a payload that can't
// be read uses one up.
TEST_F(BrokerTest, RefusedSpawnTakesNoId) {
  TestClient client(served.pipe);
  EXPECT_EQ(spawn_session(client, "true", {}), 1u);

  msg::SpawnReq missing;
  missing.program = "/no/such/program";
  missing.rows = 24;
  missing.cols = 80;
  client.send_record("spawn", missing);
  auto error = client.next_of("error");
  ASSERT_TRUE(error);
  // Only the prefix is compared, because what follows it is the reason for the failure.
  EXPECT_TRUE(message_of(*error).starts_with("spawn failed: ")) << message_of(*error);

  // Written as raw JSON so that `rows` can be left out.
  client.send("spawn", record::json::parse(R"({"program":"true","cols":80})").value());
  error = client.next_of("error");
  ASSERT_TRUE(error);
  EXPECT_EQ(message_of(*error), "bad spawn payload: missing field `rows`");

  EXPECT_EQ(spawn_session(client, "true", {}), 2u);
}

// Such a child can end while its spawn is still being set up. The entry must go in that case too,
// and twenty rounds give the two orders a chance to occur.
TEST_F(BrokerTest, ChildrenThatExitAtOnceLeaveNoEntryBehind) {
  TestClient client(served.pipe);
  for (int i = 0; i < 20; ++i) spawn_session(client, "true", {});
  EXPECT_TRUE(testkit::eventually([&] { return served.broker.session_count() == 0; }));
}

TEST_F(BrokerTest, BrokerRoleInHelloIsClosedSilently) {
  TestClient intruder(served.pipe, frame::Role::Broker);
  // The close may come before this request is written as well as after it.
  (void)intruder.send_unless_closed("sessions");
  EXPECT_TRUE(intruder.closed_within(10s));
}

TEST_F(BrokerTest, UnknownKindsAreAnsweredAndTheConnectionGoesOn) {
  TestClient client(served.pipe);
  // Kinds are matched exactly, so a capital letter or a trailing space makes an unknown one. A
  // "hello" is no command either once the connection has been opened with one.
  for (const char* kind : {"Spawn", "spawn ", "hello", "ping"}) {
    client.send(kind);
    auto error = client.next_of("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(message_of(*error), fmt::format("unknown command kind \"{}\"", kind));
  }
  client.send("sessions");
  auto reply = client.next_of("sessions-reply");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(record::read<msg::SessionsReply>(reply->payload)->sessions.empty());
  // This kind is known, so it gets a reply of its own and not an error, though the broker does not
  // honor the request.
  client.send("brain-restart");
  auto restarted = client.next_of("brain-restarted");
  ASSERT_TRUE(restarted);
  EXPECT_FALSE(record::read<msg::BrainRestarted>(restarted->payload)->honored);
}

TEST_F(BrokerTest, RequestsForMissingSessionsAndBadPayloads) {
  TestClient client(served.pipe);
  struct Row {
    std::string kind, payload, message;
  };
  // The rows for session 9 are well formed and fail at the lookup. Session 1 doesn't exist here
  // either, yet its rows report the payload, so that is checked first: 70000 is above 65535, the
  // largest u16, and "aGk" lacks its closing "=".
  const Row rows[] = {
      {"kill", R"({"session_id":9})", "no such session 9"},
      {"resize", R"({"session_id":9,"rows":1,"cols":1})", "no such session 9"},
      {"subscribe", R"({"session_id":9,"from_seq":0})", "no such session 9"},
      {"input", R"({"session_id":9,"data_b64":""})", "no such session 9"},
      {"kill", R"({"session_id":"9"})",
       R"(bad kill payload: invalid type: string "9", expected u64)"},
      {"resize", R"({"session_id":1,"rows":70000,"cols":1})",
       "bad resize payload: invalid value: integer `70000`, expected u16"},
      {"input", R"({"session_id":1,"data_b64":"aGk"})", "bad input base64: Invalid padding"},
      {"unsubscribe", "null",
       "bad unsubscribe payload: invalid type: null, expected struct UnsubscribeReq"},
  };
  for (const auto& row : rows) {
    client.send(row.kind, record::json::parse(row.payload).value());
    auto error = client.next_of("error");
    ASSERT_TRUE(error) << row.kind;
    EXPECT_EQ(message_of(*error), row.message);
  }
}

TEST_F(BrokerTest, SessionOutlivesItsBrainAndReplaysToTheNext) {
  std::uint64_t id = 0;
  {
    TestClient first(served.pipe);
    // After the echo the shell turns into cat, which waits for input, so the session is still
    // running when its first client leaves.
    id = spawn_session(first, "sh", {"-c", "echo replay-me; exec cat"});
    EXPECT_TRUE(output_contains(first, id, "replay-me"));
  }
  // The broker has let the first brain go, and kept its session.
  EXPECT_TRUE(testkit::eventually([&] { return subscribers_of(served, id) == 0; }));
  EXPECT_EQ(served.broker.session_count(), 1u);
  TestClient second(served.pipe);
  // Reading from 0 asks for the output from its start. The second client types nothing, so the
  // text it sees must have been kept by the broker.
  second.send_record("subscribe",
                     msg::SubscribeReq{id, 0, net::AttachIntent::Control, std::nullopt});
  EXPECT_TRUE(output_contains(second, id, "replay-me"));
  second.send("sessions");
  auto reply = second.next_of("sessions-reply");
  ASSERT_TRUE(reply);
  auto sessions = record::read<msg::SessionsReply>(reply->payload)->sessions;
  ASSERT_EQ(sessions.size(), 1u);
  // Only a lower bound holds, as the output may have been read in one piece or in several.
  EXPECT_GE(sessions[0].resume_seq, 1u);
  EXPECT_EQ(sessions[0].controller_by, std::nullopt);
}

TEST_F(BrokerTest, OnlyTheControllerResizesAndViewersSeeTheSize) {
  TestClient controller(served.pipe);
  const auto id = spawn_session(controller, "cat", {});
  TestClient viewer(served.pipe);
  viewer.send_record("subscribe",
                     msg::SubscribeReq{id, 0, net::AttachIntent::Viewer, std::nullopt});
  // A new viewer is sent the current size at once. Waiting for it here keeps it from being taken
  // for the event of the resize below.
  ASSERT_TRUE(viewer.saw_all({"size", "subscribed"}));

  viewer.send_record("resize", msg::ResizeReq{id, 30, 100});
  auto refused = viewer.next_of("error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(message_of(*refused),
            "resize is controller-exclusive: only the interactive controller may resize");

  controller.send_record("resize", msg::ResizeReq{id, 30, 100});
  auto size = viewer.next_of("size");
  ASSERT_TRUE(size);
  auto event = record::read<msg::SizeEvent>(size->payload);
  EXPECT_EQ(event->rows, 30);
  EXPECT_EQ(event->cols, 100);
  // The controller is not told of its own resize. Silence can only be checked by waiting, so this
  // costs the full 200 ms.
  EXPECT_FALSE(controller.next_of("size", 200ms));
}

TEST_F(BrokerTest, JournaledInputIsAppliedOnce) {
  TestClient client(served.pipe);
  const auto id = spawn_session(client, "cat", {});
  // The same op id, 5, is sent twice. Both are answered, the first with applied_now true and the
  // repeat with false, so a client that missed the first answer can ask again without typing
  // twice.
  for (bool expected_now : {true, false}) {
    client.send_record("input", input_request(id, "once\n", 5));
    auto applied = client.next_of("applied");
    ASSERT_TRUE(applied);
    EXPECT_EQ(record::read<msg::AppliedEvent>(applied->payload)->applied_now, expected_now);
  }
}

}  // namespace
}  // namespace mox::broker::testing
