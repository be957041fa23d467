#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "broker_test_support.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/platform/heap.hpp"
#include "mox/platform/sanitizer.hpp"
#include "mox/testkit/broker_process.hpp"
#include "mox/testkit/process_counts.hpp"

// What peers that misbehave on purpose can cost the broker: threads, memory,
// connections. None of it may stop the broker serving the others.
namespace mox::broker::testing {

namespace {

namespace local_socket = platform::local_socket;
namespace fd_io = platform::fd_io;
using testkit::BrokerProcess;

std::vector<local_socket::Stream> connect_many(const std::string& pipe, std::size_t count) {
  std::vector<local_socket::Stream> streams;
  for (std::size_t i = 0; i < count; ++i) {
    auto stream = transport::connect(pipe);
    EXPECT_TRUE(stream) << stream.error().message;
    if (stream) streams.push_back(std::move(*stream));
  }
  return streams;
}

// A client that says hello and asks for the sessions is answered, on a new
// connection; no failure of the connection ends the test.
bool served(const std::string& pipe) {
  auto stream = transport::connect(pipe);
  if (!stream) return false;
  const int fd = stream->fd();
  if (!transport::send_hello(fd, frame::Role::Brain)) return false;
  if (!codec::write_frame(fd, frame::Envelope::make("sessions", nullptr))) return false;
  auto reply = codec::read_frame(fd, {.deadline = fd_io::Clock::now() + 2s});
  return reply && reply->kind == "sessions-reply";
}

// A connection that has said hello and been answered, so its thread in the
// broker has allocated; none when any step fails.
std::optional<local_socket::Stream> answered(const std::string& pipe) {
  auto stream = transport::connect(pipe);
  if (!stream || !transport::send_hello(stream->fd(), frame::Role::Brain) ||
      !codec::write_frame(stream->fd(), frame::Envelope::make("sessions", nullptr)))
    return std::nullopt;
  auto reply = codec::read_frame(stream->fd(), {.deadline = fd_io::Clock::now() + 2s});
  if (!reply || reply->kind != "sessions-reply") return std::nullopt;
  return std::move(*stream);
}

// Bytes sent on `fd` that the far end has not read yet.
int unread_by_peer(int fd) {
  int queued = 0;
  EXPECT_EQ(::ioctl(fd, SIOCOUTQ, &queued), 0);
  return queued;
}

TEST(BrokerLimits, IdleConnectionsPastTheThreadLimitAreClosedAndTheBrokerGoesOn) {
  TempHome home;
  BrokerProcess broker(home, {.threads = 64});
  std::vector<local_socket::Stream> idle = connect_many(broker.pipe(), 300);
  ASSERT_EQ(idle.size(), 300u);
  // Every one has been taken from the listener's backlog once this one is served.
  EXPECT_TRUE(testkit::eventually([&] { return served(broker.pipe()); }, 20s));
  EXPECT_TRUE(broker.alive());
  idle.clear();
  EXPECT_TRUE(testkit::eventually([&] { return served(broker.pipe()); }, 20s));
  EXPECT_TRUE(broker.alive());
}

// Memory one connection's thread frees must serve the next connections:
// threads with arenas of their own keep it each to itself.
TEST(BrokerLimits, ConnectionThreadsShareAFewHeapArenas) {
  if (platform::sanitizer::kAddress || platform::sanitizer::kThread)
    GTEST_SKIP() << "a sanitizer's allocator serves instead of the C library's arenas";
  TempHome home;
  ServedBroker served_broker = ServedBroker::serve({.home = home});
  ASSERT_TRUE(served(served_broker.pipe));
  const std::size_t before = testkit::heap_arenas();
  ASSERT_GT(before, 0u);
  std::vector<local_socket::Stream> open;
  for (int i = 0; i < 24; ++i) {
    auto stream = answered(served_broker.pipe);
    ASSERT_TRUE(stream) << "connection " << i;
    open.push_back(std::move(*stream));
  }
  EXPECT_LE(testkit::heap_arenas(), std::max<std::size_t>(before, platform::heap::kSharedArenas));
}

TEST(BrokerLimits, AConnectionThatSaysNoHelloIsClosedInTime) {
  TempHome home;
  ServedBroker served_broker = ServedBroker::serve({.home = home, .hello_timeout = 100ms});
  TestClient silent(transport::connect(served_broker.pipe).value());
  EXPECT_TRUE(silent.closed_within(10s));
  // Half a hello is no better.
  TestClient halting(transport::connect(served_broker.pipe).value());
  ASSERT_EQ(::send(halting.fd(), "\0\0\0\x55{", 5, MSG_NOSIGNAL), 5);
  EXPECT_TRUE(halting.closed_within(10s));
  EXPECT_TRUE(served(served_broker.pipe));
}

TEST(BrokerLimits, ConnectionsPastTheCapAreClosedAtOnce) {
  TempHome home;
  ServedBroker served_broker = ServedBroker::serve({.home = home, .max_connections = 3});
  std::vector<local_socket::Stream> idle = connect_many(served_broker.pipe, 3);
  TestClient past(transport::connect(served_broker.pipe).value());
  EXPECT_TRUE(past.closed_within(10s));
  EXPECT_FALSE(served(served_broker.pipe));
  idle.pop_back();
  EXPECT_TRUE(testkit::eventually([&] { return served(served_broker.pipe); }));
}

TEST(BrokerLimits, DeclaredLengthsHoldNoMemoryTheyWereNotSent) {
  if (platform::sanitizer::kThread)
    GTEST_SKIP() << "ThreadSanitizer's own memory per thread is counted and kept";
  TempHome home;
  BrokerProcess broker(home);
  ASSERT_TRUE(served(broker.pipe()));
  const std::size_t before = broker.resident_bytes();
  std::vector<local_socket::Stream> peers = connect_many(broker.pipe(), 50);
  for (const auto& peer : peers) {
    ASSERT_TRUE(transport::send_hello(peer.fd(), frame::Role::Brain));
    // 16 MiB declared, one byte of it sent.
    ASSERT_TRUE(fd_io::write_all(peer.fd(), fd_io::bytes_of(std::string_view("\1\0\0\0{", 5))));
  }
  ASSERT_TRUE(testkit::eventually(
      [&] {
        for (const auto& peer : peers)
          if (unread_by_peer(peer.fd()) != 0) return false;
        return true;
      },
      20s));
  EXPECT_LT(broker.resident_bytes(), before + (64u << 20));
  peers.clear();
  EXPECT_TRUE(testkit::eventually([&] { return broker.resident_bytes() < before + (16u << 20); }));
  EXPECT_TRUE(served(broker.pipe()));
}

}  // namespace
}  // namespace mox::broker::testing
