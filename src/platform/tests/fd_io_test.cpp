/*
 * Runs the descriptor reads, writes and waits against real pipes and socket pairs, and checks what
 * they do on short transfers, signals, closed ends and passed deadlines. Where a call has to
 * block, a second thread plays the other end or sends signals. Results carry either a value or an
 * error, so a timed-out wait shows as the value false, while a transfer that would block shows as
 * an error.
 */
#include "mox/platform/fd_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "mox/platform/unique_fd.hpp"
#include "mox/testkit/socket_pair.hpp"

namespace mox::platform::fd_io {
namespace {

using namespace std::chrono_literals;

// Owns both ends of a pipe, so that a test can close one end early with reset() and the other
// still goes with the object.
struct Pipe {
  UniqueFd read_end, write_end;

  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

// The view points into `text`, which must already have the size to be read and must not be resized
// while the view is in use.
std::span<std::byte> writable(std::string& text) { return std::as_writable_bytes(std::span(text)); }

std::atomic<int> interruptions{0};

// A handler installed without SA_RESTART, so that a blocked call it reaches
// fails with EINTR instead of going on by itself.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) { ++interruptions; };
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &saved_);
  }
  // The default action of SIGUSR1 ends the process, so the thread that sends it has to be joined
  // before the old handler comes back here.
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

// Interrupts `thread` every few milliseconds until `done`.
void keep_interrupting(pthread_t thread, const std::atomic<bool>& done) {
  while (!done) {
    ::pthread_kill(thread, SIGUSR1);
    std::this_thread::sleep_for(2ms);
  }
}

// Until the handler has run `more` times again.
bool interrupted_again(int more) {
  // Counts from the present value, so signals that came before the call do not help to reach the
  // target.
  const int target = interruptions + more;
  const auto deadline = Clock::now() + 5s;
  while (interruptions < target) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(FdIo, ReadsGoOnAfterInterruptionsAndShortTransfers) {
  InterruptingSignal signal;
  Pipe pipe;
  std::promise<pthread_t> reader_thread;
  std::atomic<bool> done{false};
  auto reader = std::async(std::launch::async, [&] {
    reader_thread.set_value(::pthread_self());
    std::string text(6, '\0');
    auto read = read_exact(pipe.read_end.get(), writable(text));
    // Set once the read is over, to stop the signals. The error text is returned in place of the
    // data, so a failure shows up in the comparison with "abcdef".
    done = true;
    return read ? text : read.error().message;
  });
  // The future holds this back until the reader has told its thread id, so the signals go to the
  // thread that reads.
  std::thread interrupter(keep_interrupting, reader_thread.get_future().get(), std::cref(done));
  // Interrupted while it waits for the first byte, and while it waits for the rest.
  EXPECT_TRUE(interrupted_again(3));
  ASSERT_TRUE(write_all(pipe.write_end.get(), bytes_of("abc")));
  EXPECT_TRUE(interrupted_again(3));
  ASSERT_TRUE(write_all(pipe.write_end.get(), bytes_of("def")));
  EXPECT_EQ(reader.get(), "abcdef");
  interrupter.join();
}

TEST(FdIo, TheEndIsZeroForOneReadAndCutsAWholeReadShort) {
  Pipe pipe;
  ASSERT_TRUE(write_all(pipe.write_end.get(), bytes_of("xy")));
  // With the last write end closed, the reader gets the two bytes still in the pipe and then the
  // end.
  pipe.write_end.reset();
  std::string two(2, '\0');
  ASSERT_TRUE(read_exact(pipe.read_end.get(), writable(two)));
  EXPECT_EQ(two, "xy");
  std::string one(1, '\0');
  EXPECT_EQ(read_some(pipe.read_end.get(), writable(one)).value(), 0u);
  auto cut = read_exact(pipe.read_end.get(), writable(one));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, IoErrorKind::UnexpectedEof);
}

TEST(FdIo, ReadToEndAppendsAndKeepsWhatCameBeforeAFailure) {
  Pipe pipe;
  const std::string big(100'000, 'b');
  // The text is larger than the 64 KiB a pipe holds by default, so writing it on the reading
  // thread would block for good.
  std::thread writer([&] {
    // A failed write shows as the short `out` checked below.
    (void)write_all(pipe.write_end.get(), bytes_of(big));
    // read_to_end returns when the last write end closes; without this it would wait forever.
    pipe.write_end.reset();
  });
  std::string out = "a";
  ASSERT_TRUE(read_to_end(pipe.read_end.get(), out));
  writer.join();
  EXPECT_EQ(out, "a" + big);

  std::string kept = "kept";
  auto failed = read_to_end(-1, kept);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_errno, EBADF);
  EXPECT_EQ(kept, "kept");
}

TEST(FdIo, NowNeverWaitsEvenOnABlockingSocket) {
  testkit::SocketPair pair;
  std::string buffer(16, '\0');
  auto nothing = read_now(pair.a.get(), writable(buffer));
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(would_block(nothing.error()));

  // Fill the socket until it takes no more.
  const std::string chunk(64 * 1024, 'x');
  IoResult<std::size_t> sent;
  // The assignment is meant: each result is kept, and the first failed one ends the loop and is
  // looked at below.
  while ((sent = write_now(pair.b.get(), bytes_of(chunk)))) {
  }
  EXPECT_TRUE(would_block(sent.error()));
  // An iovec has no const pointer, hence the cast; a write only reads from it.
  const iovec piece{const_cast<char*>(chunk.data()), chunk.size()};
  auto vectored = write_now(pair.b.get(), std::span(&piece, 1));
  ASSERT_FALSE(vectored);
  EXPECT_TRUE(would_block(vectored.error()));

  EXPECT_EQ(read_now(pair.a.get(), writable(buffer)).value(), buffer.size());
  EXPECT_EQ(buffer, std::string(16, 'x'));
}

TEST(FdIo, ABoundedReceiveGivesUpAndABoundTheSocketRefusesFails) {
  testkit::SocketPair pair;
  // The socket itself stays blocking; the bound alone makes the read below return.
  ASSERT_TRUE(bound_transfers(pair.a.get(), Transfers::Receives, 50ms));
  std::string buffer(16, '\0');
  const auto begun = std::chrono::steady_clock::now();
  auto nothing = read_some(pair.a.get(), writable(buffer));
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(would_block(nothing.error()));
  // Ten milliseconds below the bound, to leave room for a receive that ends slightly early.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 40ms);

  EXPECT_FALSE(bound_transfers(pair.a.get(), Transfers::Both, -1ms));
  // The temporary pipe lives to the end of the whole expression, so its descriptor is still open
  // during the call.
  EXPECT_FALSE(bound_transfers(Pipe().read_end.get(), Transfers::Sends, 1s));
}

TEST(FdIo, VectoredWritesGoOutInOrder) {
  testkit::SocketPair pair;
  const std::string first = "one ", second = "two";
  const iovec pieces[] = {{const_cast<char*>(first.data()), first.size()},
                          {const_cast<char*>(second.data()), second.size()}};
  EXPECT_EQ(write_now(pair.a.get(), pieces).value(), 7u);
  std::string got(7, '\0');
  ASSERT_TRUE(read_exact(pair.b.get(), writable(got)));
  EXPECT_EQ(got, "one two");
}

TEST(FdIo, AWriteWithADeadlineWaitsForRoomAndGivesUpInTime) {
  Pipe pipe;
  // A blocking write of more than the pipe holds would sit in the kernel past any deadline, so the
  // end has to be nonblocking first.
  ASSERT_TRUE(set_nonblocking(pipe.write_end.get()));
  const std::string big(1 << 20, 'z');  // more than a pipe holds

  // A reader that drains in time lets the whole of it through.
  std::thread drain([&] {
    std::string out;
    // A failed read shows as the short size checked below.
    (void)read_to_end(pipe.read_end.get(), out);
    EXPECT_EQ(out.size(), big.size());
  });
  ASSERT_TRUE(write_all_until(pipe.write_end.get(), bytes_of(big), Clock::now() + 10s));
  pipe.write_end.reset();
  drain.join();

  // Nobody reads: the deadline ends the wait.
  Pipe stalled;
  ASSERT_TRUE(set_nonblocking(stalled.write_end.get()));
  const auto started = Clock::now();
  auto late = write_all_until(stalled.write_end.get(), bytes_of(big), started + 100ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, IoErrorKind::TimedOut);
  EXPECT_GE(Clock::now() - started, 100ms);

  // The reader is gone: the write fails at once.
  stalled.read_end.reset();
  // With no deadline to speak of, the failure can come only from the closed reader.
  auto gone = write_all_until(stalled.write_end.get(), bytes_of("x"), Clock::time_point::max());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().os_errno, EPIPE);
}

TEST(FdIo, WaitsEndOnDataOnAHangUpOrAtTheTimeOut) {
  Pipe pipe;
  const auto started = Clock::now();
  EXPECT_EQ(wait_readable(pipe.read_end.get(), 30ms).value(), false);
  EXPECT_GE(Clock::now() - started, 30ms);
  // An empty pipe has room, so even a limit of zero finds it writable.
  EXPECT_EQ(wait_writable(pipe.write_end.get(), 0ms).value(), true);

  ASSERT_TRUE(write_all(pipe.write_end.get(), bytes_of("!")));
  EXPECT_EQ(wait_readable(pipe.read_end.get()).value(), true);
  EXPECT_FALSE(hung_up(pipe.read_end.get()));
  pipe.write_end.reset();
  // The "!" is still unread at this point: a hang-up is reported even with data left in the pipe.
  EXPECT_TRUE(hung_up(pipe.read_end.get()));
  EXPECT_EQ(wait_readable(pipe.read_end.get(), 5s).value(), true);
}

// What a local socket's peer has not read falls as it reads, where a wait
// for room would still see none; a pipe cannot tell.
TEST(FdIo, TellsWhatTheSocketsPeerHasNotReadYet) {
  const testkit::SocketPair pair;
  const UniqueFd& writer = pair.a;
  const UniqueFd& reader = pair.b;
  EXPECT_EQ(unread_by_peer(writer.get()), std::optional<std::size_t>(0));
  std::string full(1 << 20, 'x');
  const std::size_t sent = write_now(writer.get(), bytes_of(full)).value();
  const std::size_t unread = unread_by_peer(writer.get()).value();
  // The count may be higher than the number of bytes written, so the test asks for no exact match.
  EXPECT_GE(unread, sent);
  std::string piece(64 * 1024, '\0');
  ASSERT_TRUE(read_exact(reader.get(), writable(piece)));
  EXPECT_LT(unread_by_peer(writer.get()).value(), unread);
  EXPECT_EQ(wait_writable(writer.get(), 0ms).value(), false);

  Pipe pipe;
  EXPECT_EQ(unread_by_peer(pipe.write_end.get()), std::nullopt);
}

TEST(FdIo, AnInterruptedWaitKeepsItsTimeLimit) {
  InterruptingSignal signal;
  Pipe pipe;
  std::atomic<bool> done{false};
  // The signals go to the test's own thread here, because that is the one that waits.
  std::thread interrupter(keep_interrupting, ::pthread_self(), std::cref(done));
  const int before = interruptions;
  const auto started = Clock::now();
  auto waited = wait_readable(pipe.read_end.get(), 100ms);
  const auto took = Clock::now() - started;
  done = true;
  interrupter.join();
  // Makes sure that a signal did arrive, or the time checks would prove nothing about
  // interruptions.
  EXPECT_GT(interruptions, before);
  EXPECT_EQ(waited.value(), false);
  EXPECT_GE(took, 100ms);
  // A wait that began its 100 ms afresh after each signal, with one about every 2 ms, would not
  // end while they kept coming.
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace mox::platform::fd_io
