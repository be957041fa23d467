#include "conn_writer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "mox/platform/fd_io.hpp"
#include "mox/testkit/socket_pair.hpp"
#include "mox/testkit/wait.hpp"

namespace mox::broker {
namespace {

using namespace std::chrono_literals;

TEST(ConnWriter, APeerThatStopsReadingIsCutOffAfterTheStallLimit) {
  testkit::SocketPair pair;
  platform::UniqueFd far = std::move(pair.b);
  ConnWriter writer{platform::local_socket::Stream{std::move(pair.a)}, 200ms};

  const std::string frame(8 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  auto written = writer.write_frame(frame);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, platform::IoErrorKind::TimedOut);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(writer.broken());
  // Later frames fail at once instead of waiting again.
  EXPECT_FALSE(writer.write_frame("y"));
  char byte;
  while (::recv(far.get(), &byte, 1, MSG_DONTWAIT) > 0) {
  }
}

// A peer that pauses between two frames loses nothing however long it pauses:
// the bound is only for a frame stuck halfway.
TEST(ConnWriter, APauseBetweenFramesIsWaitedOutPastTheStallLimit) {
  testkit::SocketPair pair;
  platform::UniqueFd far = std::move(pair.b);
  const platform::local_socket::Stream stream{std::move(pair.a)};
  constexpr auto kLimit = 50ms;
  ConnWriter writer{stream, kLimit};

  // Filled up to the last byte, so the frame cannot start.
  std::size_t filler = 0;
  const std::string block(4096, 'f');
  for (std::size_t size : {block.size(), std::size_t{1}})
    while (::send(stream.fd(), block.data(), size, MSG_DONTWAIT) > 0) filler += size;

  std::atomic<pid_t> tid{0};
  std::thread write([&] {
    tid = ::gettid();
    EXPECT_TRUE(writer.write_frame("frame"));
  });
  ASSERT_TRUE(testkit::eventually([&] { return tid != 0; }));
  ASSERT_TRUE(testkit::blocks_in(tid, SYS_ppoll));
  // Well past the bound, and the writer still waits.
  std::this_thread::sleep_for(4 * kLimit);
  EXPECT_TRUE(testkit::blocked_in(tid, SYS_ppoll));
  EXPECT_FALSE(writer.broken());

  std::string received(filler + 5, '\0');
  ASSERT_TRUE(platform::fd_io::read_exact(far.get(), std::as_writable_bytes(std::span(received))));
  write.join();
  EXPECT_EQ(received.substr(filler), "frame");
  EXPECT_FALSE(writer.broken());
}

}  // namespace
}  // namespace mox::broker
