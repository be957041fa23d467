#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "mox/platform/fatal.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/platform/unique_fd.hpp"

namespace mox::testkit {

// A TCP listener on 127.0.0.1 at a port the system picks, for the tests of
// what connects out. `receive_buffer` shrinks what accepted peers take in
// before the sender has to wait; `backlog` is passed to listen(2).
class TcpListener {
 public:
  explicit TcpListener(std::optional<int> receive_buffer = std::nullopt, int backlog = 16)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!fd_) platform::fatal("cannot make a TCP socket");
    // Set before listen(2) so every accepted peer inherits it.
    if (receive_buffer &&
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer))
      platform::fatal("cannot set a receive buffer");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_.get(), backlog) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      platform::fatal("cannot listen on loopback");
    port_ = ntohs(address.sin_port);
  }

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int fd() const { return fd_.get(); }

  // The next peer; an invalid descriptor when accept fails.
  platform::UniqueFd accept() const {
    return platform::UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  // Everything the next peer sends until it closes.
  std::string receive_all() const {
    platform::UniqueFd peer = accept();
    std::string received;
    // A failed read keeps what came before it, and the test compares what was received.
    if (peer) (void)platform::fd_io::read_to_end(peer.get(), received);
    return received;
  }

 private:
  platform::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// A loopback address where nothing listens: a port that was just given up.
inline std::string closed_loopback_address() { return TcpListener().address(); }

}  // namespace mox::testkit
