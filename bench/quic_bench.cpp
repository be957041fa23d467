// The QUIC peer endpoint on loopback beside a plain TCP socket in the same run:
// one stream's throughput, 64 concurrent streams together, and the set-up of a
// connection including its handshake.
//
//   quic_bench [--smoke]
//
// --smoke moves a few MiB only, to show the bench still runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "figures.hpp"
#include "mox/net/async_condition.hpp"
#include "mox/net/quic.hpp"
#include "mox/platform/mutex.hpp"
#include "program.hpp"

namespace mox::bench {
namespace {

using Clock = std::chrono::steady_clock;
using net::async::Task;
using net::endpoint::ConnectionPtr;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes per second through one plain TCP connection on loopback.
double tcp_rate(std::size_t total) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks a free one. getsockname then writes it back into
  // `addr`, which has to happen before the writer thread connects to it.
  socklen_t length = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  // Started before the thread, so the rate also carries the cost of connecting, which is small
  // against a long transfer.
  const auto start = Clock::now();
  std::thread writer([&] {
    const int out = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::vector<char> block(256 * 1024, 1);
    for (std::size_t sent = 0; sent < total;) {
      const auto n = ::write(out, block.data(), std::min(block.size(), total - sent));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(out);
  });
  const int in = ::accept(listener, nullptr, nullptr);
  std::vector<char> block(256 * 1024);
  std::size_t received = 0;
  // The writer's close ends this loop. The rate is worked out from the bytes that arrived, not
  // from `total`.
  for (;;) {
    const auto n = ::read(in, block.data(), block.size());
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  const double rate = static_cast<double>(received) / seconds_since(start);
  writer.join();
  ::close(in);
  ::close(listener);
  return rate;
}

// The stream is taken by value so that the coroutine's frame keeps it alive, since the task runs
// detached from carry.
Task<void> send_bytes(std::shared_ptr<net::endpoint::SendStream> send, std::size_t total) {
  std::vector<std::uint8_t> block(256 * 1024, 1);
  for (std::size_t sent = 0; sent < total;) {
    const std::size_t n = std::min(block.size(), total - sent);
    const auto wrote = co_await send->write_all({block.data(), n});
    // Gives up without finishing the stream; the shortfall is noticed in carry, which compares the
    // byte totals.
    if (!wrote) co_return;
    sent += n;
  }
  const auto finished = co_await send->finish();
  (void)finished;  // an end that failed shows as bytes missing at the reader
}

Task<std::size_t> count_bytes(std::shared_ptr<net::endpoint::RecvStream> recv) {
  std::size_t received = 0;
  for (;;) {
    auto chunk = co_await recv->read_chunk(65536);
    // An error and a clean end both return the count so far, leaving carry to judge whether it is
    // enough.
    if (!chunk || !*chunk) co_return received;
    received += (*chunk)->size();
  }
}

// Seconds to carry `streams` streams of `each` bytes at once; -1 when bytes went missing.
Task<double> carry(ConnectionPtr dialer, ConnectionPtr acceptor, std::size_t streams,
                   std::size_t each) {
  auto executor = co_await asio::this_coro::executor;
  // These locals live in carry's frame and the reader tasks use them by reference, so the wait
  // below must see every reader done before the frame goes.
  platform::Mutex mutex;
  net::async::AsyncCondition changed;
  std::size_t done = 0, received = 0;
  std::vector<std::shared_ptr<net::endpoint::RecvStream>> keep;
  const auto start = Clock::now();
  for (std::size_t n = 0; n < streams; ++n) {
    auto opened = co_await dialer->open_bi();
    if (!opened) co_return -1;
    keep.push_back(std::move(opened->recv));
    // The sender starts before the accept because a QUIC peer learns of a stream only when a frame
    // for it arrives. Accepting first would wait for a stream that nothing has been sent on.
    asio::co_spawn(executor, send_bytes(std::move(opened->send), each), asio::detached);
    auto incoming = co_await acceptor->accept_bi();
    if (!incoming) co_return -1;
    std::shared_ptr<net::endpoint::RecvStream> recv = std::move(incoming->recv);
    asio::co_spawn(
        executor,
        [&, recv]() -> Task<void> {
          // All reading is done before the lock is taken, so the mutex is not held while the task
          // is suspended.
          const std::size_t got = co_await count_bytes(recv);
          platform::LockGuard lock(mutex);
          received += got;
          ++done;
          changed.notify_all(mutex);
        },
        asio::detached);
  }
  co_await changed.wait(mutex, [&] { return done == streams; });
  // Compares the sum over all streams, so one short stream is enough to fail the run.
  if (received != streams * each) co_return -1;
  co_return seconds_since(start);
}

struct Link {
  ConnectionPtr dialer, acceptor;
};

// Makes one connection from `a` to `b` and returns both ends. A failed dial leaves both pointers
// null and a failed accept leaves `acceptor` null, so the caller has to check the two.
Task<Link> link(std::shared_ptr<net::quic::QuicEndpoint> a,
                std::shared_ptr<net::quic::QuicEndpoint> b) {
  auto dialed = co_await net::endpoint::dial_net(*a, b->own_addr());
  if (!dialed) co_return Link{};
  auto accepted = co_await b->accept(std::string(net::endpoint::kAlpnNet));
  co_return Link{*dialed, accepted.value_or(nullptr)};
}

// Returns 1 when an endpoint, a connection or a transfer fails, 2 when a full run misses a target,
// and 0 otherwise. A smoke run still prints its figures but is not failed by them.
int run(int argc, char** argv) {
  const bool smoke = smoke_only("quic_bench", argc, argv);
  const std::size_t mib = 1 << 20;
  const std::size_t one_stream = (smoke ? 4 : 256) * mib;
  // Chosen so that 64 streams carry as much as the single one: 64 times 4 MiB is 256 MiB, and 64
  // times 64 KiB is 4 MiB in a smoke run.
  const std::size_t per_stream = (smoke ? 64 * 1024 : 4 * mib);
  // Odd counts give the median a true middle: index 15 of 31, or 1 of 3.
  const int handshakes = smoke ? 3 : 31;

  net::async::Runtime runtime;
  const auto loopback = net::endpoint::SocketAddr::v4({127, 0, 0, 1}, 0);
  net::quic::QuicEndpoint::Options dialer;
  dialer.bind = loopback;
  // Both ends bind port 0 on loopback; link asks `b` for its actual address. The server alone
  // lists the protocol that link accepts by name.
  net::quic::QuicEndpoint::Options server = dialer;
  server.alpns = {std::string(net::endpoint::kAlpnNet)};
  auto a = net::quic::QuicEndpoint::bind(runtime, dialer);
  auto b = net::quic::QuicEndpoint::bind(runtime, server);
  if (!a || !b) return 1;

  std::vector<double> setups;
  Link ends;
  for (int i = 0; i < handshakes; ++i) {
    const auto start = Clock::now();
    auto made = runtime.block_on(link(*a, *b));
    if (!made || !made->dialer || !made->acceptor) return 1;
    setups.push_back(seconds_since(start) * 1000);
    // Every connection but the last is closed after its timing; the last one stays open and
    // carries both transfers below.
    if (i + 1 < handshakes) {
      made->dialer->close(0, {});
    } else {
      ends = *made;
    }
  }
  std::sort(setups.begin(), setups.end());
  const double setup_ms = setups[setups.size() / 2];

  // The three transfers run one after another, so they don't compete for the processor or the
  // loopback.
  const double tcp = tcp_rate(one_stream);
  auto single = runtime.block_on(carry(ends.dialer, ends.acceptor, 1, one_stream));
  auto many = runtime.block_on(carry(ends.dialer, ends.acceptor, 64, per_stream));
  (*a)->shutdown();
  (*b)->shutdown();
  if (!single || !many || *single < 0 || *many < 0) {
    std::fprintf(stderr, "quic_bench: bytes went missing\n");
    return 1;
  }
  const double single_rate = static_cast<double>(one_stream) / *single;
  // The 64 here must match the stream count given to carry above, or the rate is wrong.
  const double many_rate = static_cast<double>(64 * per_stream) / *many;

  // The 64-stream target is relative to this run's own single stream: 290 MiB/s together against
  // 300 alone is 0.97x and misses it.
  const std::vector<Figure> figures = {
      {"QUIC one stream", rate_text(single_rate), rate_text(tcp) + " (TCP)",
       times_text(single_rate / tcp), ">= 150 MiB/s", single_rate >= 150.0 * mib, ""},
      {"QUIC 64 streams together", rate_text(many_rate), rate_text(single_rate) + " (one stream)",
       times_text(many_rate / single_rate), ">= 1.00x", many_rate >= single_rate, ""},
      {"QUIC connection set-up (median)", ms_text(setup_ms), "", "", "<= 5 ms", setup_ms <= 5.0,
       "handshake included"},
  };
  print_figures(figures);
  return smoke || all_met(figures) ? 0 : 2;
}

}  // namespace
}  // namespace mox::bench

int main(int argc, char** argv) {
  // Has to come before run, whose runtime and TCP writer would otherwise start without the signal
  // set-up.
  mox::bench::start_program();
  return mox::bench::run(argc, argv);
}
