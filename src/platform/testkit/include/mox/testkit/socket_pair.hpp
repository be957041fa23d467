#pragma once

#include <sys/socket.h>

#include "mox/platform/fatal.hpp"
#include "mox/platform/unique_fd.hpp"

namespace mox::testkit {

// Two connected ends of a local stream socket.
struct SocketPair {
  platform::UniqueFd a, b;

  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      platform::fatal("cannot make a socket pair");
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

}  // namespace mox::testkit
