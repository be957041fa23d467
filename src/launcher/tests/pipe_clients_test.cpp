/*
 * Runs the launcher's short-lived pipe clients, the seed probe and the two clear notices, against
 * a server that takes one connection on a thread of the test. A handler given by the test decides
 * how that server behaves, from a proper reply to silence or an early close, and may keep the
 * frames it read. Asking for those frames joins the thread first, so the handler has finished with
 * them when they are compared.
 */
#include "mox/launcher/pipe_clients.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "mox/testkit/frame_client.hpp"
#include "mox/testkit/served_broker.hpp"
#include "mox/wire/transport.hpp"

namespace mox::launcher {
namespace {

using namespace std::chrono_literals;
using platform::IoErrorKind;
using platform::IoResult;
using wire::client::FrameClient;

// A server of one connection: the handler gets it as a frame client, and the
// bodies it read are kept for the test.
class OneConnectionServer {
 public:
  // The listener is bound before the constructor returns, so a client can connect right away, even
  // if the thread has not reached its accept. When the bind fails no thread is started and the
  // later joins do nothing.
  explicit OneConnectionServer(std::function<void(FrameClient&, std::vector<std::string>&)> serve)
      : name_(testkit::fresh_pipe_name("mox-pipe-clients")) {
    auto listener = wire::transport::bind_listener(name_);
    EXPECT_TRUE(listener) << listener.error().message;
    if (!listener) return;
    // The thread keeps `this` and fills `bodies_`, so the object must stay where it was built.
    // `answering` can still return one by value, because the result is constructed directly in the
    // caller's variable.
    thread_ = std::thread([listener = std::move(*listener), serve = std::move(serve), this] {
      auto stream = listener.accept();
      if (!stream) return;
      FrameClient client(std::move(*stream));
      serve(client, bodies_);
    });
  }
  // Destroying a joinable std::thread terminates the process, so the destructor waits for the
  // handler to end.
  ~OneConnectionServer() { join(); }

  const std::string& name() const { return name_; }
  // Blocks until the handler is done; call it after the client under test has finished, or the
  // handler may still be waiting for frames.
  const std::vector<std::string>& bodies() {
    join();
    return bodies_;
  }

 private:
  void join() {
    // The check lets both `bodies()` and the destructor call this, in which case the second call
    // does nothing.
    if (thread_.joinable()) thread_.join();
  }
  std::string name_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

// Reads the hello and the request, then answers with `reply` unless it is empty.
OneConnectionServer answering(std::string reply_kind, record::json::Value payload = nullptr) {
  return OneConnectionServer([reply_kind, payload](FrameClient& client, auto& bodies) {
    for (int i = 0; i < 2; ++i)
      if (auto body = client.next_body()) bodies.emplace_back(*body);
    // With an empty kind the handler just ends, and the connection closes as its client is
    // destroyed.
    if (!reply_kind.empty()) client.send(reply_kind, payload);
  });
}

const std::string kHelloBody =
    R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";

// Only the kind of the answer counts, not its payload. Each round needs a new server because a
// server takes a single connection.
TEST(SeedProbe, APongWithAnyPayloadIsAlive) {
  for (const auto& payload : {record::json::Value(nullptr), record::json::Value("anything")}) {
    auto server = answering("pong", payload);
    EXPECT_TRUE(seedmap::probe(server.name()));
    EXPECT_EQ(server.bodies(),
              (std::vector<std::string>{kHelloBody,
                                        R"({"protocol_version":1,"kind":"ping","payload":null})"}));
  }
}

// The kind is compared exactly, case included; a readable frame of another kind is InvalidData and
// not a read error.
TEST(SeedProbe, AnyOtherKindIsNotAPong) {
  for (const std::string kind : {"Pong", "PONG", "ping", "error"}) {
    auto server = answering(kind);
    const auto alive = seedmap::probe(server.name());
    ASSERT_FALSE(alive) << kind;
    EXPECT_EQ(alive.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(alive.error().message, "expected pong");
  }
}

TEST(SeedProbe, AServerThatClosesAfterThePingGivesTheReadError) {
  auto server = answering("");
  const auto alive = seedmap::probe(server.name());
  ASSERT_FALSE(alive);
  EXPECT_EQ(alive.error().kind, IoErrorKind::UnexpectedEof);
}

TEST(SeedProbe, NoServerIsNotFound) {
  const auto alive = seedmap::probe(testkit::fresh_pipe_name("mox-pipe-clients"));
  ASSERT_FALSE(alive);
  EXPECT_EQ(alive.error().kind, IoErrorKind::NotFound);
}

TEST(SeedProbe, AServerThatNeverAnswersTimesOutWithinTheBound) {
  // Declared before the server so that it outlives the thread that reads it; the 10 ms reads make
  // the handler look at the flag often.
  std::atomic<bool> done{false};
  OneConnectionServer server([&done](FrameClient& client, auto&) {
    while (!done) (void)client.next_body(10ms);  // reads everything, answers nothing
  });
  const auto start = std::chrono::steady_clock::now();
  const auto alive = seedmap::probe(server.name(), 200ms);
  const auto took = std::chrono::steady_clock::now() - start;
  // Set before the assertions, since a failed one returns from the test and the server's
  // destructor would then wait for a handler that never stops.
  done = true;
  ASSERT_FALSE(alive);
  EXPECT_EQ(alive.error().kind, IoErrorKind::TimedOut);
  // The lower bound, a little under the 200 ms asked for, shows that the probe really waited; the
  // upper one leaves room for a busy machine.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
}

TEST(HubNotices, AreOneFrameAfterTheHello) {
  // Both hubs go through one table because their functions share a signature. The second row shows
  // that an empty owner and shell id are sent as empty strings and not left out.
  const struct {
    std::function<IoResult<>(std::string_view, std::string_view, std::string_view)> send;
    std::string owner, shell, body;
  } cases[] = {
      {drivehub::send_clear, "agent", "sh-1",
       R"({"protocol_version":1,"kind":"drive_clear","payload":{"owner":"agent","shell_id":"sh-1"}})"},
      {tunnelhub::send_clear, "", "",
       R"({"protocol_version":1,"kind":"tunnel_clear","payload":{"owner":"","shell_id":""}})"},
  };
  for (const auto& c : cases) {
    auto server = answering("");
    ASSERT_TRUE(c.send(server.name(), c.owner, c.shell));
    EXPECT_EQ(server.bodies(), (std::vector<std::string>{kHelloBody, c.body}));
  }
}

// The server takes the hello and the notice in and closes without a word: a
// server that closed before the notice was written would make the write fail
// by right, so it waits for the bytes before it goes.
TEST(HubNotices, SucceedWhenTheServerClosesWithoutAnswering) {
  OneConnectionServer server([](FrameClient& client, auto& bodies) {
    // Reads exactly the two frames a notice consists of, the hello and the notice itself, before
    // closing.
    for (int i = 0; i < 2; ++i)
      if (auto body = client.next_body()) bodies.emplace_back(*body);
    client.close();
  });
  EXPECT_TRUE(drivehub::send_clear(server.name(), "a", "b"));
  const auto missing =
      tunnelhub::send_clear(testkit::fresh_pipe_name("mox-pipe-clients"), "a", "b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
}

}  // namespace
}  // namespace mox::launcher
