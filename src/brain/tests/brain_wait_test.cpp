/*
 * Tests the calls that read until their own answer arrives: spawn, spawn_session, sessions and
 * wait_for_output. Frames they pass on the way are held and handed to later reads in their order.
 * For a call that sends a request, answer_next must be set up first with the frames to send back,
 * and join afterwards gives the request that was answered. For a bare wait the frames are simply
 * pushed beforehand. The wait tests look at three things: the returned piece number or error, the
 * bytes collected, and what is left to read.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brain_fake_broker.hpp"

namespace mox::brain::testing {

namespace frame = wire::frame;
namespace msg = wire::msg;

namespace {

using Events = std::vector<std::string>;

// The call returns at "spawned", so "later" is still in the pipe while the three frames before the
// reply are held. A second check against the counter would drop the held pieces 0 and 1 as old.
TEST(BrainSpawn, SpawnSessionKeepsWhatComesBeforeSpawned) {
  FakeBroker broker;
  auto client = cold_client(broker);
  broker.answer_next({output(3, 0, "early"), msg::build_size_envelope(3, 24, 80),
                      output(3, 1, "more"), spawned(3, 99), output(3, 2, "later")});
  auto reply = client.spawn_session(shell_request());
  // The join stands before the ASSERT, whose early return on a failure would skip it.
  const auto request = broker.join();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->session_id, 3u);
  EXPECT_EQ(reply->pid, 99u);
  EXPECT_EQ(request.kind, "spawn");
  EXPECT_EQ(request.payload, record::to_json(shell_request()));
  EXPECT_EQ(client.active_session().value(), 3u);
  // The early pieces moved the counter as they were read, and come next in
  // their order without being judged again.
  EXPECT_EQ(read_events(client, 4),
            (Events{"output 3 #0 early", "size", "output 3 #1 more", "output 3 #2 later"}));
  // All four events have been taken by now, the last output being piece 2, so a successor would
  // start at 3.
  EXPECT_EQ(client.handoff_snapshot().resume, 3u);
}

TEST(BrainSpawn, SpawnGivesTheIdAndFailsOnErrorOrAClosedPipe) {
  FakeBroker broker;
  auto client = cold_client(broker);
  // A reply without a pid is still a success; spawn gives back the id alone.
  broker.answer_next({spawned(5, std::nullopt)});
  EXPECT_EQ(client.spawn(shell_request()).value(), 5u);
  broker.join();

  // The "applied" is passed over and the "error" after it fails the call, with the broker's
  // message kept under the kind "other".
  broker.answer_next(
      {msg::build_applied_envelope(5, 1, true), error("spawn failed: no such program")});
  EXPECT_EQ(describe(client.spawn_session(shell_request()).error()),
            "other: spawn failed: no such program");
  broker.join();
  // A failed spawn leaves the session of the last good one active.
  EXPECT_EQ(client.active_session().value(), 5u);

  // No frames and then a closed pipe: the call must end with an error instead of waiting for a
  // reply that cannot come.
  broker.answer_next({}, true);
  auto cut = client.spawn(shell_request());
  broker.join();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, platform::IoErrorKind::UnexpectedEof);
}

TEST(BrainSessions, SessionsGivesItsOwnReplyAndHoldsAnEarlierError) {
  FakeBroker broker;
  auto client = cold_client(broker);
  // Neither the output nor the "subscribed" is an answer to this call, so both are held and read
  // back below in the order they came.
  broker.answer_next(
      {output(1, 0, "x"), msg::build_subscribed_envelope(1, msg::SubscribeOutcome::viewer()),
       msg::envelope_of(msg::kind::sessions_reply,
                        msg::SessionsReply{{{1, "owl", 4, "me"}, {2, "", 0, std::nullopt}}})});
  auto sessions = client.sessions();
  const auto request = broker.join();
  EXPECT_EQ(request.kind, "sessions");
  EXPECT_TRUE(request.payload.is_null());
  ASSERT_TRUE(sessions) << sessions.error().message;
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].endpoint, "owl");
  EXPECT_EQ((*sessions)[0].controller_by, "me");
  EXPECT_EQ((*sessions)[1].session_id, 2u);
  EXPECT_EQ(read_events(client, 2), (Events{"output 1 #0 x", "subscribed"}));

  // "sessions" cannot fail: an "error" before its reply answers an earlier
  // request, and is held for the reads after.
  broker.answer_next({error("nope"), sessions_reply({{3, "", 0, std::nullopt}})});
  sessions = client.sessions();
  broker.join();
  ASSERT_TRUE(sessions) << sessions.error().message;
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].session_id, 3u);
  EXPECT_EQ(read_events(client, 1), (Events{"error"}));
}

// The collector is searched before anything is read, so bytes left from an earlier wait can
// satisfy this one, and an empty marker is met at once. The 0 returned then is no piece's number,
// though a wait ended by piece 0 returns the same.
TEST(BrainWait, MarkerAlreadyHeldOrEmptyReturnsWithoutReading) {
  FakeBroker broker;
  auto client = cold_client(broker);
  broker.push(output(1, 0, "unread"));
  const auto held_bytes = bytes_of("abc marker def");
  std::vector<std::uint8_t> held(held_bytes.begin(), held_bytes.end());
  EXPECT_EQ(client.wait_for_output(bytes_of("marker"), held).value(), 0u);
  std::vector<std::uint8_t> empty;
  EXPECT_EQ(client.wait_for_output(bytes_of(""), empty).value(), 0u);
  EXPECT_TRUE(empty.empty());
  // The frame queued at the start is still the next event, so neither wait used it up.
  EXPECT_EQ(read_events(client, 1), (Events{"output 1 #0 unread"}));
}

TEST(BrainWait, CollectsOutputOfAnySessionUntilTheMarker) {
  FakeBroker broker;
  // Counters per session are needed here: on a cold client's single counter, piece 0 of session 9
  // would be old once piece 0 of session 7 was taken, and its "ll" would be missing.
  auto client = handed_off_client(broker, {7, 0, 0, 0});
  broker.push(output(7, 0, "he"));
  broker.push(msg::build_size_envelope(7, 30, 100));
  broker.push(output(9, 0, "ll"));
  broker.push(msg::build_applied_envelope(7, 1, true));
  broker.push(output(7, 1, "o wor"));
  broker.push(output(7, 2, "ld"));
  std::vector<std::uint8_t> collector;
  // The marker is spread over three pieces of two sessions: "he", "ll" and "o wor". The result is
  // the number of the piece that completed it, 1. Pieces are collected whole, so " wor" stays
  // behind the marker.
  EXPECT_EQ(client.wait_for_output(bytes_of("hello"), collector).value(), 1u);
  EXPECT_EQ(text_of(collector), "hello wor");
  // What the wait read past comes before what it did not read.
  EXPECT_EQ(read_events(client, 3), (Events{"size", "applied", "output 7 #2 ld"}));
}

// With a plain wait, the exit of a session other than the attached one ends it too, and so does an
// error that answers something sent earlier. In the gap row piece 0 makes 1 due, so 2 fails the
// read.
TEST(BrainWait, EndsOnAnyExitAnyErrorOrAFailedRead) {
  const struct {
    std::string name;
    std::vector<frame::Envelope> frames;
    bool close;
    std::string failure;
  } rows[] = {
      {"exit of another session",
       {output(7, 0, "x"), exit_of(8)},
       false,
       "unexpected eof: session exited before the expected output arrived"},
      {"error answering an earlier input",
       {output(7, 0, "x"), error("bad input base64: oops")},
       false,
       "other: bad input base64: oops"},
      {"a gap on the single counter",
       {output(7, 0, "x"), output(7, 2, "z")},
       false,
       "invalid data: output gap: got seq 2 want 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeBroker broker;
    auto client = cold_client(broker);
    // Attaching at 0 makes session 7 active and sets the counter to 0, so the first piece of each
    // row is taken.
    ASSERT_TRUE(client.attach(7, 0));
    // The attach's subscribe; only the frames after it are under test.
    (void)broker.request();
    for (const auto& frame : row.frames) broker.push(frame);
    std::vector<std::uint8_t> collector;
    EXPECT_EQ(describe(client.wait_for_output(bytes_of("never"), collector).error()), row.failure);
    // What arrived before the failure stays in the collector, so the caller can still show it.
    EXPECT_EQ(text_of(collector), "x");
  }
  FakeBroker broker;
  auto client = cold_client(broker);
  broker.close();
  std::vector<std::uint8_t> collector;
  auto cut = client.wait_for_output(bytes_of("never"), collector);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, platform::IoErrorKind::UnexpectedEof);
}

// A wait finds what an earlier call read on the way to its own answer, and it
// ends once its session can give it no more output. The fake broker's reads
// give up after a few seconds, so a wait that would last for ever fails here.
TEST(BrainWait, FindsWhatEarlierCallsReadAndEndsWhenItsSessionCanGiveNoMore) {
  // How the client comes to session 7: by spawning it, or by subscribing to it as a viewer, which
  // is what a later eviction takes away.
  enum class Start { SpawnedSeven, WatchingSeven };
  enum class Call { None, Sessions, Spawn };
  // Where "MA" is read during the earlier call and "RK" during the wait, the result is 1, the
  // number of the piece that completes "MARK". In the exit row nothing more is sent, so the wait
  // must find the exit that sessions() had already read. The eviction from session 9 is passed
  // over, while losing session 7 ends the wait.
  const struct {
    std::string name;
    Start start;
    Call call;
    std::vector<frame::Envelope> answer;  // what the broker sends the call, its reply last
    std::vector<frame::Envelope> later;   // what comes while the wait reads
    std::string waited;
  } rows[] = {
      {"exit before sessions()",
       Start::SpawnedSeven,
       Call::Sessions,
       {output(7, 0, "MA"), exit_of(7), sessions_reply({{7, "owl", 0, "me"}})},
       {},
       "unexpected eof: session exited before the expected output arrived, collected 'MA'"},
      {"output before sessions()",
       Start::SpawnedSeven,
       Call::Sessions,
       {output(7, 0, "MA"), sessions_reply({{7, "owl", 0, "me"}})},
       {output(7, 1, "RK")},
       "returned 1, collected 'MARK'"},
      {"output of another session before spawned",
       Start::SpawnedSeven,
       Call::Spawn,
       {output(7, 0, "MA"), spawned(8, 80)},
       {output(7, 1, "RK")},
       "returned 1, collected 'MARK'"},
      {"displaced, after another session's eviction",
       Start::SpawnedSeven,
       Call::None,
       {},
       {output(7, 0, "MA"), msg::build_viewer_evicted_envelope(9),
        msg::build_displaced_envelope(7, "other")},
       "unexpected eof: displaced from session 7 by other before the expected output arrived, "
       "collected 'MA'"},
      {"viewer_evicted",
       Start::WatchingSeven,
       Call::None,
       {},
       {msg::build_subscribed_envelope(7, msg::SubscribeOutcome::viewer()), output(7, 0, "MA"),
        msg::build_viewer_evicted_envelope(7)},
       "unexpected eof: evicted from session 7 as a viewer before the expected output arrived, "
       "collected 'MA'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeBroker broker;
    auto client = cold_client(broker);
    if (row.start == Start::SpawnedSeven) {
      broker.answer_next({spawned(7, 70)});
      // The outcome is kept in a bool so that the join runs before the ASSERT can leave the test.
      const bool spawned_seven = client.spawn(shell_request()).has_value();
      (void)broker.join();  // the spawn request, tested elsewhere
      ASSERT_TRUE(spawned_seven);
    } else {
      // The broker's "subscribed" for this request is the first of the row's later frames, so the
      // wait itself has to pass over it.
      ASSERT_TRUE(client.subscribe(7, 0, wire::net::AttachIntent::Viewer, "watcher"));
      (void)broker.request();  // the subscribe, tested elsewhere
    }
    if (row.call != Call::None) {
      broker.answer_next(row.answer);
      const bool answered = row.call == Call::Sessions
                                ? client.sessions().has_value()
                                : client.spawn_session(shell_request()).has_value();
      (void)broker.join();  // the request, tested elsewhere
      ASSERT_TRUE(answered);
    }
    // Pushed only after the join, so these frames cannot come between the ones that answered the
    // call.
    for (const auto& frame : row.later) broker.push(frame);
    std::vector<std::uint8_t> collector;
    const auto waited = client.wait_for_output(bytes_of("MARK"), collector);
    EXPECT_EQ(describe_wait(waited, collector), row.waited);
  }
}

}  // namespace
}  // namespace mox::brain::testing
