/*
 * Runs two FrameClients against each other over a socket pair, one sending and the other reading.
 * The tests cover searches that drop or keep frames, long streams, waiting for several kinds,
 * telling a close from silence, and the request builders. Waits meant to run out are short, so
 * that they cost little time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mox/testkit/frame_client.hpp"
#include "mox/testkit/socket_pair.hpp"
#include "mox/wire/codec.hpp"

namespace mox::wire::client {
namespace {

using namespace std::chrono_literals;
using platform::local_socket::Stream;

// Both ends of one connection, each through the client.
struct Ends {
  // Declared before the clients, because members are initialised in order and both clients take
  // their ends from it.
  testkit::SocketPair pair;
  FrameClient near{Stream(std::move(pair.a)), 500ms};
  FrameClient far{Stream(std::move(pair.b)), 500ms};
};

// Reads until 50ms pass with no frame, so it also shows that nothing else was waiting.
std::vector<std::string> kinds_read(FrameClient& client) {
  std::vector<std::string> kinds;
  while (auto body = client.next_body(50ms)) kinds.emplace_back(kind_of(*body));
  return kinds;
}

TEST(FrameClient, ASearchDropsOrKeepsWhatCameFirst) {
  Ends ends;
  for (const char* kind : {"a", "b", "c", "d", "e"}) ends.near.send(kind);
  std::vector<std::string> dropped;
  ends.far.watch_dropped([&](std::string_view body) { dropped.emplace_back(kind_of(body)); });

  auto b = ends.far.next_of("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, "b");
  EXPECT_EQ(dropped, std::vector<std::string>{"a"});

  // The search for "e" sets "c" and "d" aside; the watcher sees neither, and both then come back
  // in the order they were sent.
  ASSERT_TRUE(ends.far.next_body_of("e", {}, Passed::Kept));
  EXPECT_EQ(dropped, std::vector<std::string>{"a"});
  EXPECT_EQ(kinds_read(ends.far), (std::vector<std::string>{"c", "d"}));
  EXPECT_FALSE(ends.far.next_of("never", 50ms));
}

TEST(FrameClient, ReadsEveryBodyOfALongStreamWhole) {
  Ends ends;
  const std::string big(300'000, 'x');
  // Writing needs its own thread, since a write can block until the other end reads. The 20 bodies
  // exceed 6,000,000 bytes together, more than one read takes, so frames get split between reads.
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) ends.near.send_record("output", msg::OutputEvent{7, 0, big});
  });
  // Each body takes the writer a while to encode, far longer under a sanitizer: the wait is
  // generous, and a failure still joins the writer.
  for (int i = 0; i < 20; ++i) {
    auto body = ends.far.next_body(20s);
    EXPECT_TRUE(body) << i;
    // Leaves the loop instead of using ASSERT, which would return with the thread still joinable
    // and end the program.
    if (!body) break;
    EXPECT_EQ(kind_of(*body), "output");
    EXPECT_EQ(u64_field(*body, "session_id"), 7u);
    EXPECT_EQ(text_field(*body, "data_b64").size(), big.size());
  }
  writer.join();
}

TEST(FrameClient, SeesAllKindsInAnyOrder) {
  Ends ends;
  for (const char* kind : {"size", "other", "subscribed"}) ends.near.send(kind);
  EXPECT_TRUE(ends.far.saw_all({"subscribed", "size"}));
  // The first call consumed all three frames, so the earlier "subscribed" no longer counts and
  // this "size" alone is not enough.
  ends.near.send("size");
  EXPECT_FALSE(ends.far.saw_all({"size", "subscribed"}, 50ms));
}

TEST(FrameClient, TellsAQuietCloseFromOneThatSentFirst) {
  {
    Ends ends;
    EXPECT_FALSE(ends.far.closed_within(30ms)) << "nothing came, nothing closed";
    ends.near.close();
    EXPECT_TRUE(ends.far.closed_within());
  }
  {
    Ends ends;
    ends.near.send("last-words");
    ends.near.close();
    // The frame sent before the close still arrives, so the close was not a quiet one; ends_within
    // below reads past the same frame and succeeds.
    EXPECT_FALSE(ends.far.closed_within());
  }
  {
    Ends ends;
    ends.near.send("last-words");
    ends.near.close();
    EXPECT_TRUE(ends.far.ends_within());
  }
}

TEST(FrameClient, RequestsAsTestsAndTheBenchSendThem) {
  const auto spawn = spawn_request("cat", {"-u"}, "agent");
  EXPECT_EQ(spawn.rows, 24u);
  EXPECT_EQ(spawn.cols, 80u);
  EXPECT_EQ(spawn.endpoint, "agent");
  const auto input = input_request(3, "hi", 9);
  // The text "hi" travels as base64, "aGk=".
  EXPECT_EQ(input.data_b64, "aGk=");
  EXPECT_EQ(input.op_id, 9u);
  EXPECT_EQ(subscribe_request(3, 4, net::AttachIntent::Take).from_seq, 4u);
}

}  // namespace
}  // namespace mox::wire::client
