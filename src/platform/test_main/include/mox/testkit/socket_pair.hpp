#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "mox/platform/unique_fd.hpp"

namespace mox::testkit {

// Two connected ends of a local stream socket.
struct SocketPair {
  platform::UniqueFd a, b;

  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

}  // namespace mox::testkit
