/*
 * Starts the real daemon as a child process and puts its four pipes under strain: thousands of
 * silent connections, a full descriptor table, and frames that declare more than a small pipe
 * accepts. The tests first wait until the daemon answers, then apply a limit or a load, and
 * finally ask again over fresh connections. Threads, descriptors and memory are read from outside
 * the daemon. The streams are kept in vectors because destroying them closes the connections, and
 * that is how a test lifts its load.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <thread>
#include <vector>

#include "daemon_process.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/platform/local_socket.hpp"
#include "mox/platform/sanitizer.hpp"
#include "mox/testkit/frame_client.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/testkit/wait.hpp"
#include "mox/wire/transport.hpp"

namespace mox::app_testing {
namespace {

namespace local_socket = platform::local_socket;
namespace fd_io = platform::fd_io;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Connections that say nothing; the pipe may close any of them.
void open_silent(const Pipes& pipes, const std::string& pipe, std::size_t count,
                 std::vector<local_socket::Stream>& into) {
  // The streams go to the caller's vector, so the connections stay open after this returns. It
  // returns void because ASSERT_TRUE leaves the function with a bare return.
  for (std::size_t i = 0; i < count; ++i) {
    auto stream = connect(pipes, pipe);
    ASSERT_TRUE(stream) << pipe;
    into.push_back(std::move(*stream));
  }
}

// At least `count` descriptors for this process, as far as its hard limit allows.
bool can_open(rlim_t count) {
  // Raises the soft limit up to the hard one, never past it. Asked for 8100 under a hard limit of
  // 4096, it sets 4096 and returns false, and the test is skipped. The tests call it before they
  // start the daemon, as a child process inherits these limits.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= count) return true;
  limit.rlim_cur = std::min(limit.rlim_max, count);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= count;
}

TEST(DaemonMode, ServesEveryPipe) {
  const testkit::TempDir dir("mox-daemon-test");
  DaemonProcess daemon(dir);
  EXPECT_TRUE(testkit::eventually([&] { return every_pipe_answers(daemon.pipes()); }));
}

TEST(DaemonMode, UnderAThreadLimitSilentConnectionsOnEveryPipeLeaveThePingAnswered) {
  if (platform::sanitizer::kAddress)
    GTEST_SKIP() << "AddressSanitizer maps its allocator's memory as it goes and ends the process "
                    "when a mapping fails, so an address-space limit cannot stand for a limit on "
                    "threads";
  constexpr std::size_t kSilent = 2000;
  constexpr std::size_t kBatch = 200;
  // Four pipes with 2000 connections each make 8000, and 100 more are left for everything else the
  // test opens.
  if (!can_open(4 * kSilent + 100)) GTEST_SKIP() << "the test needs 8100 descriptors";
  const testkit::TempDir dir("mox-daemon-test");
  DaemonProcess daemon(dir);
  const Pipes& pipes = daemon.pipes();
  ASSERT_TRUE(testkit::eventually([&] { return answer_on(pipes, pipes.seed, "ping") == "pong"; }));
  // Room for a few dozen more threads at most: each takes a stack, and many an
  // arena of the allocator.
  daemon.limit(RLIMIT_AS, daemon.address_space() + (256u << 20));

  std::vector<local_socket::Stream> silent;
  for (const auto& pipe : {pipes.broker, pipes.seed, pipes.drive, pipes.tunnel}) {
    // One ping follows each batch of 200, so ten per pipe, and each has a second to be answered.
    // The message gives the count before the batch: "after 0" means the first 200 were enough to
    // stop the answers.
    for (std::size_t opened = 0; opened < kSilent; opened += kBatch) {
      open_silent(pipes, pipe, kBatch, silent);
      ASSERT_EQ(answer_on(pipes, pipes.seed, "ping", 1s), "pong") << pipe << " after " << opened;
    }
  }
  // Up to 8000 connections were opened and are still held on this side, so a daemon with a thread
  // for each would be far above 100.
  EXPECT_LT(daemon.threads(), 100u);
  silent.clear();
  EXPECT_TRUE(testkit::eventually([&] { return every_pipe_answers(pipes); }, 15s));
  EXPECT_TRUE(daemon.alive());
}

TEST(DaemonMode, OnceDescriptorsRanOutAndCameBackEveryPipeAnswersAgain) {
  constexpr rlim_t kDescriptors = 256;
  constexpr std::size_t kPeers = 300;
  if (!can_open(4 * kPeers + 100)) GTEST_SKIP() << "the test needs 1300 descriptors";
  const testkit::TempDir dir("mox-daemon-test");
  DaemonProcess daemon(dir);
  const Pipes& pipes = daemon.pipes();
  // The limit comes after this wait, so that start-up runs with the descriptors it needs.
  ASSERT_TRUE(testkit::eventually([&] { return every_pipe_answers(pipes); }));
  daemon.limit(RLIMIT_NOFILE, kDescriptors);

  const std::string every_pipe[] = {pipes.broker, pipes.seed, pipes.drive, pipes.tunnel};
  std::vector<local_socket::Stream> peers;
  // 1200 peers against a table of 256: the daemon cannot hold them all at once, whichever pipe
  // they came in by.
  for (const auto& pipe : every_pipe) open_silent(pipes, pipe, kPeers, peers);
  // 254 open descriptors count as full, which leaves room for a small change in the number between
  // two looks.
  ASSERT_TRUE(testkit::eventually([&] { return daemon.descriptors() >= kDescriptors - 2; }, 10s));
  // Now every accept loop meets the full table, a few times over.
  for (const auto& pipe : every_pipe) open_silent(pipes, pipe, 10, peers);
  // Gives the accept loops time to run into the full table before the peers go and free it.
  std::this_thread::sleep_for(500ms);
  peers.clear();
  EXPECT_TRUE(testkit::eventually([&] { return every_pipe_answers(pipes); }, 15s));
  EXPECT_TRUE(daemon.alive());
}

TEST(DaemonMode, AFrameLargerThanASmallPipeCarriesIsRefusedBeforeItsBody) {
  // The length is given because the text holds zero bytes; without it the view would end after the
  // first byte. Read with the highest byte first, the four bytes are 1 times 2^24, or 16777216.
  constexpr std::string_view k16MiB("\1\0\0\0", 4);
  const testkit::TempDir dir("mox-daemon-test");
  DaemonProcess daemon(dir);
  const Pipes& pipes = daemon.pipes();
  ASSERT_TRUE(testkit::eventually([&] { return every_pipe_answers(pipes); }));

  // Sends the greeting and then a bare length with no body after it, so whatever the daemon does
  // next rests on the declared size alone.
  auto declared_16MiB = [&](const std::string& pipe) {
    auto stream = connect(pipes, pipe);
    EXPECT_TRUE(stream && wire::transport::send_hello(stream->fd(), wire::frame::Role::Brain) &&
                fd_io::write_all(stream->fd(), fd_io::bytes_of(k16MiB)));
    return stream;
  };
  for (const auto& pipe : {pipes.seed, pipes.drive, pipes.tunnel}) {
    auto stream = declared_16MiB(pipe);
    ASSERT_TRUE(stream);
    // The peer is still silent about its body here, so a daemon that waited for it would keep the
    // connection open and fail this check.
    EXPECT_TRUE(wire::client::FrameClient(std::move(*stream)).closed_within(2s)) << pipe;
  }

  // Peers that go on to send 15 MiB of the body anyway.
  const std::size_t before = daemon.resident_bytes();
  // Twenty such bodies are 300 MiB, while the growth allowed below is 4 MiB, less than a third of
  // a single one. Buffering even one body whole would show.
  const std::string body(15u << 20, ' ');
  std::vector<local_socket::Stream> peers;
  for (int peer = 0; peer < 20; ++peer) {
    auto stream = declared_16MiB(pipes.seed);
    ASSERT_TRUE(stream);
    // The daemon may close on a peer before it has all of it; its memory is what counts.
    (void)fd_io::write_all_until(stream->fd(), fd_io::bytes_of(body), Clock::now() + 5s);
    // Kept open until after the measurement, so memory held for a live connection is counted too.
    peers.push_back(std::move(*stream));
  }
  EXPECT_LT(daemon.resident_bytes(), before + (4u << 20));
  EXPECT_EQ(answer_on(pipes, pipes.seed, "ping"), "pong");
}

}  // namespace
}  // namespace mox::app_testing
