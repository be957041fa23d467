#include "mox/wire/small_pipe.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mox/platform/fd_io.hpp"
#include "mox/testkit/frame_client.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/wire/codec.hpp"

namespace mox::wire::small_pipe {
namespace {

namespace local_socket = platform::local_socket;
namespace fd_io = platform::fd_io;
using namespace std::chrono_literals;
using client::FrameClient;

std::string frame_of(const frame::Envelope& envelope) { return *codec::encode_frame(envelope); }

std::string hello_frame(frame::Role role = frame::Role::Brain) {
  return frame_of(frame::Envelope::make("hello", record::to_json(frame::Hello::make(role))));
}

std::string ping_frame() { return frame_of(frame::Envelope::make("ping", nullptr)); }

// "pong" for "ping", the end after "last", nothing for any other kind.
Answer seed_like(const frame::Envelope& envelope) {
  if (envelope.kind == "ping") return {.reply = frame::Envelope::make("pong", nullptr)};
  return {.last = envelope.kind == "last"};
}

// A small pipe served on a thread of its own, shut down at the end of the test.
class SmallPipeTest : public ::testing::Test {
 protected:
  void serve(Limits limits, Handler handler = seed_like) {
    auto bound = local_socket::Listener::bind("small.sock", dir_.path() / "run");
    ASSERT_TRUE(bound) << bound.error().message;
    listener_.emplace(std::move(*bound));
    server_ = std::thread([this, limits, handler = std::move(handler)] {
      ended_ = small_pipe::serve(*listener_, handler, limits);
    });
  }
  void TearDown() override {
    if (!server_.joinable()) return;
    listener_->shutdown();
    server_.join();
    EXPECT_FALSE(local_socket::accept_error_passes(ended_)) << ended_.message;
  }

  // A new connection that has sent `bytes`.
  FrameClient peer(std::string_view bytes = {}) {
    auto stream = local_socket::connect("small.sock", dir_.path() / "run");
    EXPECT_TRUE(stream) << stream.error().message;
    EXPECT_TRUE(fd_io::write_all(stream->fd(), fd_io::bytes_of(bytes)));
    return FrameClient(std::move(*stream), 2s);
  }
  // The same for a peer that the server may turn away before its bytes are
  // written: the write may then fail.
  FrameClient knocking_peer(std::string_view bytes) {
    auto stream = local_socket::connect("small.sock", dir_.path() / "run");
    EXPECT_TRUE(stream) << stream.error().message;
    (void)fd_io::write_all(stream->fd(), fd_io::bytes_of(bytes));  // a refusal shows on the read
    return FrameClient(std::move(*stream), 2s);
  }
  // A new connection that says hello and is answered its ping.
  FrameClient answered_peer() {
    FrameClient client = peer(hello_frame() + ping_frame());
    EXPECT_TRUE(client.next_of("pong"));
    return client;
  }

  testkit::TempDir dir_{"mox-small-pipe"};
  std::optional<local_socket::Listener> listener_;
  std::thread server_;
  platform::IoError ended_{platform::IoErrorKind::Other, "still serving"};
};

TEST_F(SmallPipeTest, AnswersEachFrameAfterTheHelloUntilTheLast) {
  serve({});
  FrameClient client = peer(hello_frame());
  client.send("other");
  client.send("ping");
  // Frames that come together are answered together.
  ASSERT_TRUE(fd_io::write_all(client.fd(), fd_io::bytes_of(ping_frame() + ping_frame())));
  for (int pong = 0; pong < 3; ++pong) {
    auto reply = client.next();
    ASSERT_TRUE(reply) << pong;
    EXPECT_EQ(reply->kind, "pong");
  }
  client.send("last");
  EXPECT_TRUE(client.closed_within());
}

TEST_F(SmallPipeTest, AConnectionIsClosedUnansweredAtItsFirstFault) {
  serve({.hello_timeout = 200ms});
  const std::string too_long("\x00\x00\x10\x01", 4);
  const struct {
    std::string name;
    std::string sent;
  } faults[] = {
      {"silent", ""},
      {"half a hello", hello_frame().substr(0, 10)},
      {"a ping before the hello", ping_frame()},
      {"the broker's hello", hello_frame(frame::Role::Broker)},
      {"a frame too long for a hello", too_long},
      {"a frame too long, after the hello, its body never sent", hello_frame() + too_long},
      {"no envelope after the hello", hello_frame() + std::string("\0\0\0\2{]", 6)},
  };
  for (const auto& fault : faults) EXPECT_TRUE(peer(fault.sent).closed_within()) << fault.name;
  answered_peer();
}

TEST_F(SmallPipeTest, AtTheCapTheLongestSilentConnectionMakesRoomAndAGreetedOneNever) {
  serve({.max_connections = 2});
  FrameClient first_silent = peer();
  FrameClient second_silent = peer();
  FrameClient first_greeted = answered_peer();
  EXPECT_TRUE(first_silent.closed_within());
  EXPECT_FALSE(second_silent.closed_within(100ms));
  FrameClient second_greeted = answered_peer();
  EXPECT_TRUE(second_silent.closed_within());

  // Refused at once, well before its hello could be late.
  EXPECT_TRUE(peer().closed_within());
  for (FrameClient* greeted : {&first_greeted, &second_greeted}) {
    greeted->send("ping");
    EXPECT_TRUE(greeted->next_of("pong"));
  }
}

// Peers that said hello and hang fill the cap; the launcher's probe, which
// retries after each pause of its start window, must still get its "pong".
TEST_F(SmallPipeTest, PeersHangingAfterTheHelloGiveWayToAProbeWithinSeconds) {
  serve({});
  std::vector<FrameClient> hanging;
  for (int i = 0; i < 100; ++i) hanging.push_back(knocking_peer(hello_frame()));
  const auto start = fd_io::Clock::now();
  const auto deadline = start + 6s;
  bool answered = false;
  while (!answered && fd_io::Clock::now() < deadline) {
    answered = knocking_peer(hello_frame() + ping_frame()).next_of("pong", 1s).has_value();
    if (!answered) std::this_thread::sleep_for(25ms);
  }
  const auto took = fd_io::Clock::now() - start;
  EXPECT_TRUE(answered);
  EXPECT_LT(took, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  EXPECT_TRUE(hanging.front().closed_within(100ms));
}

TEST_F(SmallPipeTest, EachFrameAfterTheHelloIsDueWithinTheIdleBoundOfTheLast) {
  serve({.idle_timeout = 600ms});
  const std::string ping = ping_frame();
  FrameClient slow = peer(hello_frame());
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(200ms);
    slow.send("ping");
    EXPECT_TRUE(slow.next_of("pong")) << round;
  }
  // Bytes that come apart, the frame whole in time.
  ASSERT_TRUE(fd_io::write_all(slow.fd(), fd_io::bytes_of(ping.substr(0, 5))));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(fd_io::write_all(slow.fd(), fd_io::bytes_of(ping.substr(5))));
  EXPECT_TRUE(slow.next_of("pong"));
  // Quiet since: closed once the bound is over, not before.
  EXPECT_FALSE(slow.closed_within(150ms));
  EXPECT_TRUE(slow.closed_within(1s));

  // Bytes that keep coming do not keep a frame that is late.
  FrameClient trickling = peer(hello_frame());
  bool closed = false;
  for (std::size_t sent = 0; !closed && sent < ping.size(); ++sent) {
    closed = !fd_io::write_all(trickling.fd(), fd_io::bytes_of(ping.substr(sent, 1)));
    if (!closed) closed = trickling.closed_within(100ms);
  }
  EXPECT_TRUE(closed);
}

// The one thread may come back late from a slow answer to another peer: a
// frame that came in time is answered, not taken for a late one.
TEST_F(SmallPipeTest, AFrameWaitingWhileTheThreadAnsweredAnotherPeerIsAnswered) {
  constexpr auto kBound = 400ms;
  std::promise<void> slow_started;
  serve({.hello_timeout = kBound, .idle_timeout = kBound},
        [&slow_started, kBound](const frame::Envelope& envelope) {
          if (envelope.kind != "slow") return seed_like(envelope);
          slow_started.set_value();
          std::this_thread::sleep_for(2 * kBound);
          return Answer{.reply = frame::Envelope::make("done", nullptr)};
        });
  FrameClient waiting = answered_peer();
  FrameClient slow = peer(hello_frame());
  slow.send("slow");
  slow_started.get_future().wait();
  waiting.send("ping");
  EXPECT_TRUE(waiting.next_of("pong"));
  EXPECT_TRUE(slow.next_of("done"));
}

TEST_F(SmallPipeTest, APeerThatLeavesItsAnswersUnreadIsClosedAndHoldsUpNoOther) {
  serve({});
  FrameClient flooding = peer(hello_frame());
  std::string pings;
  for (int i = 0; i < 1000; ++i) pings += ping_frame();
  const auto deadline = fd_io::Clock::now() + 10s;
  bool closed = false;
  while (!closed && fd_io::Clock::now() < deadline)
    closed = !fd_io::write_all_until(flooding.fd(), fd_io::bytes_of(pings), deadline);
  EXPECT_TRUE(closed);
  answered_peer();
}

}  // namespace
}  // namespace mox::wire::small_pipe
