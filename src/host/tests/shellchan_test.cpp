/*
 * Checks how spool rows travel through a broker to a shell's standard input. The tests queue rows
 * in a temporary home, flush them with deliver_spool, and compare what the shell's program wrote
 * with what the spool still holds. Most use a served broker. The acknowledgement tests put a
 * scripted peer in its place, so that they decide when, or whether, "applied" is sent.
 */
#include "shellchan.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <vector>

#include "mox/brain/brain.hpp"
#include "mox/platform/local_socket.hpp"
#include "mox/store/spool.hpp"
#include "mox/store/sqlite.hpp"
#include "mox/testkit/frame_client.hpp"
#include "mox/testkit/served_broker.hpp"
#include "mox/testkit/wait.hpp"
#include "mox/wire/msg_builders.hpp"
#include "mox/wire/msg_session.hpp"
#include "shell_fixture.hpp"
#include "shellhost.hpp"

namespace mox::host::shellchan {
namespace {

using shellhost::testing::read_file;
using namespace std::chrono_literals;
namespace msg = wire::msg;

// GoogleTest builds a new fixture object for each test, so spools and scratch files do not carry
// over between tests.
class ShellChannelTest : public ::testing::Test, protected shellhost::testing::ShellHome {
 protected:
  void enqueue(std::string_view body) {
    ASSERT_TRUE(shellhost::enqueue_for_shell(base(), kOwner, "s1", body));
  }
  // Counts the rows that drain still offers for delivery; a row set aside as deferred is not among
  // them.
  std::size_t undelivered() { return store::spool::drain(folder("s1")).value().size(); }
};

TEST_F(ShellChannelTest, AStdinShellGetsItsSpoolLineByLineThroughTheBroker) {
  auto served = testkit::ServedBroker::start(home());
  add_shell("s1", "reader", "online");
  const fs::path lines = scratch() / "lines";
  shellhost::Shell reader;
  // The script gets the shell's name as $1 and the output file as $2, so the line "first" is
  // recorded as "s1:first". That shows both the filled-in {id} and the line boundaries.
  reader.spawn =
      script("reader.sh", "while read -r line; do echo \"$1:$line\" >> \"$2\"; done").string() +
      " {id} " + lines.string();
  reader.command_receipt = runtime::manifest::CommandReceipt::Stdin;

  auto pid = shellhost::spawn_via_broker(served.pipe, base(), kOwner, "s1", "reader", reader);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(shellhost::read_pid_file(folder("s1") / "shell.pid"), *pid);
  EXPECT_NE(*pid, 0u);
  // A second client asks the broker itself which sessions it has, so the endpoint is checked apart
  // from what the spawn call returned.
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
  // The acknowledgement does not say that the script has already written its line, so the file is
  // polled until both lines are there.
  EXPECT_TRUE(testkit::eventually([&] { return read_file(lines) == "s1:first\ns1:second\n"; }))
      << read_file(lines);

  // Nothing left: nothing is sent.
  EXPECT_EQ(deliver_spool(served.pipe, base(), kOwner, "s1"), 0u);
}

// Each body reaches the shell byte for byte, whatever a line-editing terminal
// would have made of it; a row that cannot be read or carried is set aside
// with why, undelivered, and the rows after it still flow.
TEST_F(ShellChannelTest, EveryBodyArrivesAsWrittenAndABadRowIsSetAside) {
  auto served = testkit::ServedBroker::start(home());
  add_shell("s1", "recorder", "online");
  const fs::path received = scratch() / "received";
  shellhost::Shell recorder;
  // With exec, cat takes the place of the script's shell and copies its input unchanged, so the
  // file shows the exact bytes that arrived.
  recorder.spawn = script("recorder.sh", "exec cat > \"$1\"").string() + " " + received.string();
  recorder.command_receipt = runtime::manifest::CommandReceipt::Stdin;
  ASSERT_TRUE(shellhost::spawn_via_broker(served.pipe, base(), kOwner, "s1", "recorder", recorder));

  const std::string unread_body = "x\xffy";
  const std::string too_large(13 << 20, 'L');
  // Some literals are split because a hex escape takes in all hex digits that follow: "\x7f"
  // directly before "d" would be read as one longer escape.
  const struct {
    std::string body;
    std::string set_aside;  // empty: delivered
  } rows[] = {
      {"abc\x7f"
       "d \x15"
       "e\x17"
       "f",
       ""},
      {"before\x03"
       "after",
       ""},
      {"x\x04y", ""},
      {"one\ntwo", "a line feed inside the body would end its line early"},
      {std::string(5000, 'f'), ""},
      {unread_body, "unreadable: row 6: column 2: text is not valid UTF-8"},
      {too_large, "a body of 13631488 bytes does not fit in one frame (at most 12582719)"},
      {std::string(1 << 20, 'm'), ""},
      {"\x13\x11\x1a\x1c\r last", ""},
  };
  // The expectations are built along with the rows: six bodies are delivered, each followed by one
  // line feed, and three are set aside, their reasons joined by "|".
  std::string expected;
  std::size_t expected_count = 0;
  std::string expected_failures;
  auto conn = store::sqlite::Connection::open(folder("s1") / "spool.db",
                                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  for (const auto& row : rows) {
    // This body goes in by plain SQL, as text that is not valid UTF-8. It is the sixth row
    // inserted, which is why its reason names row 6, and its bad byte follows the "x", hence
    // column 2.
    if (row.body == unread_body) {
      ASSERT_TRUE(store::spool::open(folder("s1")));
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->execute(
          "INSERT INTO messages (from_id, body, created_at) VALUES ('', ?1, 1)", {row.body}));
    } else {
      // Another writer of the spool, past the shell host's own checks.
      ASSERT_TRUE(store::spool::enqueue(folder("s1"), "", row.body));
    }
    if (row.set_aside.empty()) {
      expected += row.body + "\n";
      ++expected_count;
    } else {
      expected_failures += (expected_failures.empty() ? "" : "|") + row.set_aside;
    }
  }

  auto delivered = deliver_spool(served.pipe, base(), kOwner, "s1");
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(*delivered, expected_count);
  // Waiting for the size first lets the large body finish arriving; the exact comparison follows.
  // That one uses EXPECT_TRUE so that a mismatch prints two sizes and not a megabyte of text.
  EXPECT_TRUE(testkit::eventually([&] { return read_file(received).size() >= expected.size(); }));
  EXPECT_TRUE(read_file(received) == expected)
      << "received " << read_file(received).size() << " bytes of " << expected.size();
  // The three rows set aside are still marked undelivered in the table, but drain passes over
  // them, so a later flush is not held up by them.
  EXPECT_EQ(undelivered(), 0u);
  auto failures = conn->prepare(
      "SELECT group_concat(failure, '|') FROM messages WHERE delivered = 0 AND deferred = 1");
  ASSERT_TRUE(failures && failures->step().value_or(false));
  EXPECT_EQ(failures->text(0).value_or(""), expected_failures);
}

// The same limits apply when a body is queued, so the sender hears of the problem at once and no
// row is stored.
TEST_F(ShellChannelTest, TheShellHostRefusesABodyTheChannelCouldNeverCarry) {
  const struct {
    std::string body;
    std::string error;
  } refused[] = {
      {"x\xffy", "spool: body is not valid UTF-8"},
      {"one\ntwo", "spool: a line feed inside the body would end its line early"},
      {std::string(13 << 20, 'L'),
       "spool: a body of 13631488 bytes does not fit in one frame (at most 12582719)"},
  };
  for (const auto& row : refused) {
    auto queued = shellhost::enqueue_for_shell(base(), kOwner, "s1", row.body);
    ASSERT_FALSE(queued) << row.error;
    EXPECT_EQ(queued.error(), row.error);
  }
  // The longest accepted body is one byte short of the input limit, which leaves room for the line
  // feed that ends it. The count of one also shows that the three refused bodies left no rows.
  enqueue(std::string(wire::msg::kMaxInputBytes - 1, 'k'));
  EXPECT_EQ(undelivered(), 1u);
}

// A missing session is an error and not a delivery of zero rows, and the queued row stays for a
// later flush.
TEST_F(ShellChannelTest, WithoutTheShellsSessionTheRowsStay) {
  auto served = testkit::ServedBroker::start(home());
  enqueue("first");
  EXPECT_EQ(deliver_spool(served.pipe, base(), kOwner, "s1").error(),
            "no broker session for umbra/shells/s1 (shell offline?)");
  EXPECT_EQ(undelivered(), 1u);
}

// A broker that lists the shell's session and takes its input but never says
// it was applied, or says so only before the list, with `first`.
struct SilentBroker {
  // The listener is bound before the thread starts, so a client can connect as soon as the
  // constructor returns.
  explicit SilentBroker(std::vector<wire::frame::Envelope> first = {})
      : listener(platform::local_socket::Listener::bind(pipe).value()) {
    serving = std::thread([this, first = std::move(first)] {
      auto stream = listener.accept();
      if (!stream) return;
      wire::client::FrameClient peer(std::move(*stream));
      peer.next();  // hello
      peer.next_of(msg::kind::sessions);
      // Sent after the list was requested but ahead of the reply, so the client meets these frames
      // while it is still waiting for the list.
      for (const auto& frame : first) peer.send(frame);
      // Session 7 is the one that a prepared acknowledgement must name to count for this shell.
      msg::SessionsReply reply{{{7, "umbra/shells/s1", 0, std::nullopt}}};
      peer.send_record(std::string(msg::kind::sessions_reply), reply);
      // Reads and drops the client's input without answering, until no further frame comes.
      while (peer.next(10s)) {
      }
    });
  }
  // The shutdown releases a thread still waiting in accept. The join must come before the members
  // go, because the thread uses them and destroying a joinable std::thread ends the program.
  ~SilentBroker() {
    listener.shutdown();
    serving.join();
  }
  // Declared before the listener, since members are initialised in declaration order and the
  // listener binds to this name.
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
  // The lower limit shows that the wait was not cut short; the upper one is loose so that a busy
  // machine does not fail the test.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(undelivered(), 1u);
}

// The list's call reads the acknowledgement on its way and holds it: the
// row's wait must take it from the client, since the socket stays silent.
TEST_F(ShellChannelTest, AnAcknowledgementTheClientHoldsIsNotAwaitedOnTheSocket) {
  // The acknowledgement names session 7, as the list does, and row 1, the first row of a new
  // spool.
  SilentBroker early({msg::build_applied_envelope(7, 1, true)});
  enqueue("first");
  auto delivered = deliver_spool(early.pipe, base(), kOwner, "s1", 300ms);
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(*delivered, 1u);
  EXPECT_EQ(undelivered(), 0u);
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
