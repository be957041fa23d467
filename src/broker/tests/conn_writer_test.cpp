#include "conn_writer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "mox/testkit/socket_pair.hpp"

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

}  // namespace
}  // namespace mox::broker
