/*
 * Checks set_nonblocking on a real pipe and on an invalid descriptor.
 */
#include "mox/platform/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace mox::platform {
namespace {

TEST(SetNonblocking, AnEmptyPipeThenRefusesToWaitAndABadDescriptorIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  ASSERT_TRUE(set_nonblocking(read_end.get()));
  char byte;
  // write_end must still be open here: with no writer left, read would return 0 for end of file
  // instead of failing with EAGAIN.
  EXPECT_EQ(::read(read_end.get(), &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);

  auto bad = set_nonblocking(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace mox::platform
