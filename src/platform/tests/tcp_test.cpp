/*
 * Covers the way from address text to a connected socket. Parsing is checked first, on a table of
 * accepted and refused texts and on the socket structures it fills. The connect tests then pass
 * parsed addresses on and meet the three outcomes: a peer that answers, a port that refuses and a
 * peer that stays silent.
 */
#include "mox/platform/tcp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <string>
#include <vector>

#include "mox/platform/fd_io.hpp"
#include "mox/testkit/tcp_listener.hpp"

namespace mox::platform::tcp {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

TEST(TcpAddress, OnlyLiteralAddressesWithAPortParse) {
  // A port is plain digits up to 65535, so 65536, +80 and -1 are refused. IPv6 needs brackets and
  // IPv4 must not have them. A zone has to be a number: %2 parses, %eth0 does not.
  const struct {
    std::string_view text;
    int family;  // 0: refused
  } cases[] = {
      {"127.0.0.1:80", AF_INET},
      {"0.0.0.0:0", AF_INET},
      {"255.255.255.255:65535", AF_INET},
      {"[::1]:8080", AF_INET6},
      {"[fe80::1%2]:80", AF_INET6},
      {"[::ffff:10.0.0.1]:1", AF_INET6},
      {"localhost:80", 0},
      {"example.com:443", 0},
      {"127.0.0.1", 0},
      {"127.0.0.1:", 0},
      {"127.0.0.1:65536", 0},
      {"127.0.0.1:+80", 0},
      {"127.0.0.1:-1", 0},
      {"127.0.0.1: 80", 0},
      {" 127.0.0.1:80", 0},
      {"127.000.0.1:80", 0},
      {"1.2.3:80", 0},
      {"256.1.1.1:80", 0},
      {"::1:80", 0},
      {"[::1]", 0},
      {"[::1:80", 0},
      {"[fe80::1%eth0]:80", 0},
      {"[127.0.0.1]:80", 0},
      {"", 0},
      // The C parser stops at a NUL: what follows must not slip through.
      {"127.0.0.1\0junk:80"sv, 0},
      {"[::fd\0f:1.2.3.4]:65535"sv, 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socket_address(c.text);
    // A refused text counts as 0, which is neither AF_INET nor AF_INET6.
    EXPECT_EQ(parsed ? parsed->family() : 0, c.family) << c.text;
  }
}

TEST(TcpAddress, KeepsTheAddressAndThePort) {
  auto v4 = parse_socket_address("10.1.2.3:4567");
  ASSERT_TRUE(v4);
  // The storage is generic; family and length tell which structure it holds.
  const auto& in = reinterpret_cast<const sockaddr_in&>(v4->storage);
  EXPECT_EQ(v4->length, sizeof(sockaddr_in));
  EXPECT_EQ(ntohs(in.sin_port), 4567);
  EXPECT_EQ(ntohl(in.sin_addr.s_addr), 0x0A010203u);

  auto v6 = parse_socket_address("[fe80::1%7]:9");
  ASSERT_TRUE(v6);
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(v6->storage);
  EXPECT_EQ(v6->length, sizeof(sockaddr_in6));
  EXPECT_EQ(ntohs(in6.sin6_port), 9);
  // The number after the % ends up as the scope id, not in the address bytes.
  EXPECT_EQ(in6.sin6_scope_id, 7u);
  EXPECT_EQ(in6.sin6_addr.s6_addr[0], 0xfe);
  EXPECT_EQ(in6.sin6_addr.s6_addr[15], 0x01);
}

TEST(TcpConnect, ReachesAListenerThatThenReadsWhatWasWritten) {
  testkit::TcpListener listener;
  auto fd = connect(*parse_socket_address(listener.address()), 2s);
  ASSERT_TRUE(fd) << fd.error().to_string();
  ASSERT_TRUE(fd_io::write_all_until(fd->get(), fd_io::bytes_of("ping"), fd_io::Clock::now() + 2s));
  // Closing our end is what lets the reader see the end of the stream after "ping".
  fd->reset();
  EXPECT_EQ(listener.receive_all(), "ping");
}

TEST(TcpConnect, AClosedPortIsRefusedAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  auto fd = connect(*parse_socket_address(testkit::closed_loopback_address()), 2s);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().os_errno, ECONNREFUSED) << fd.error().to_string();
  // Staying well under the 2 s allowed shows that the refusal itself ended the attempt, not the
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// A listener whose queue of unaccepted peers is full drops further attempts
// unanswered, which is what a host that does not answer looks like.
TEST(TcpConnect, AnUnansweredAttemptEndsAtTheTimeout) {
  testkit::TcpListener listener(std::nullopt, 0);
  const auto address = *parse_socket_address(listener.address());
  std::vector<UniqueFd> queued;
  // How many peers fit in the queue is up to the kernel, so connections are piled up until one
  // goes unanswered. After 16 answered attempts the test gives up and fails.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    auto fd = connect(address, 200ms);
    const auto took = std::chrono::steady_clock::now() - started;
    if (fd) {
      queued.push_back(std::move(*fd));
      continue;
    }
    EXPECT_EQ(fd.error().kind, IoErrorKind::TimedOut) << fd.error().to_string();
    EXPECT_EQ(fd.error().to_string(), "connection timed out");
    // The lower bound shows that the time given was used in full; the upper one leaves room for a
    // slow machine, yet lies far below the kernel's own limit for connecting.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
    return;
  }
  FAIL() << "every attempt was answered";
}

}  // namespace
}  // namespace mox::platform::tcp
