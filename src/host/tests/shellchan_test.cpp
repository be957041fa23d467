#include "shellchan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mox/brain/brain.hpp"
#include "mox/platform/local_socket.hpp"
#include "mox/store/spool.hpp"
#include "mox/testkit/frame_client.hpp"
#include "mox/testkit/served_broker.hpp"
#include "mox/testkit/wait.hpp"
#include "shell_fixture.hpp"
#include "shellhost.hpp"

namespace mox::host::shellchan {
namespace {

using shellhost::testing::read_file;
using namespace std::chrono_literals;
namespace msg = wire::msg;

class ShellChannelTest : public ::testing::Test, protected shellhost::testing::ShellHome {
 protected:
  void enqueue(std::string_view body) {
    ASSERT_TRUE(shellhost::enqueue_for_shell(base(), kOwner, "s1", body));
  }
  std::size_t undelivered() { return store::spool::drain(folder("s1")).value().size(); }
};

TEST_F(ShellChannelTest, AStdinShellGetsItsSpoolLineByLineThroughTheBroker) {
  auto served = testkit::ServedBroker::start(home());
  add_shell("s1", "reader", "online");
  const fs::path lines = scratch() / "lines";
  shellhost::Shell reader;
  reader.spawn =
      script("reader.sh", "while read -r line; do echo \"$1:$line\" >> \"$2\"; done").string() +
      " {id} " + lines.string();
  reader.command_receipt = runtime::manifest::CommandReceipt::Stdin;

  auto pid = shellhost::spawn_via_broker(served.pipe, base(), kOwner, "s1", "reader", reader);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(shellhost::read_pid_file(folder("s1") / "shell.pid"), *pid);
  EXPECT_NE(*pid, 0u);
  auto looker = brain::BrainClient::connect(served.pipe, 1);
  ASSERT_TRUE(looker);
  auto sessions = looker->sessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].endpoint, "umbra/shells/s1");

  enqueue("first");
  enqueue("second");
  auto delivered = deliver_spool(served.pipe, base(), kOwner, "s1");
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(*delivered, 2u);
  EXPECT_EQ(undelivered(), 0u);
  EXPECT_TRUE(testkit::eventually([&] { return read_file(lines) == "s1:first\ns1:second\n"; }))
      << read_file(lines);

  // Nothing left: nothing is sent.
  EXPECT_EQ(deliver_spool(served.pipe, base(), kOwner, "s1"), 0u);
}

TEST_F(ShellChannelTest, WithoutTheShellsSessionTheRowsStay) {
  auto served = testkit::ServedBroker::start(home());
  enqueue("first");
  EXPECT_EQ(deliver_spool(served.pipe, base(), kOwner, "s1").error(),
            "no broker session for umbra/shells/s1 (shell offline?)");
  EXPECT_EQ(undelivered(), 1u);
}

// A broker that lists the shell's session and takes its input but never says
// it was applied.
struct SilentBroker {
  SilentBroker() : listener(platform::local_socket::Listener::bind(pipe).value()) {
    serving = std::thread([this] {
      auto stream = listener.accept();
      if (!stream) return;
      wire::client::FrameClient peer(std::move(*stream));
      peer.next();  // hello
      peer.next_of(msg::kind::sessions);
      msg::SessionsReply reply{{{7, "umbra/shells/s1", 0, std::nullopt}}};
      peer.send_record(std::string(msg::kind::sessions_reply), reply);
      while (peer.next(10s)) {
      }
    });
  }
  ~SilentBroker() {
    listener.shutdown();
    serving.join();
  }
  std::string pipe = testkit::fresh_pipe_name("mox-silent");
  platform::local_socket::Listener listener;
  std::thread serving;
};

TEST_F(ShellChannelTest, AShellThatNeverAcknowledgesIsLeftAfterTheBound) {
  SilentBroker silent;
  enqueue("first");
  const auto begun = std::chrono::steady_clock::now();
  auto delivered = deliver_spool(silent.pipe, base(), kOwner, "s1", 300ms);
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error(), "row 1: no \"applied\" within 300 ms");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(undelivered(), 1u);
}

TEST_F(ShellChannelTest, AReceiveBoundTheSocketRefusesIsReported) {
  auto served = testkit::ServedBroker::start(home());
  enqueue("first");
  // The kernel refuses a negative time-out: without it a stalled frame could hold the flush.
  auto delivered = deliver_spool(served.pipe, base(), kOwner, "s1", -1ms);
  ASSERT_FALSE(delivered);
  EXPECT_TRUE(delivered.error().starts_with("broker connect: ")) << delivered.error();
  EXPECT_EQ(undelivered(), 1u);
}

}  // namespace
}  // namespace mox::host::shellchan
