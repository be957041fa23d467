// The broker under hostile peers: for 20 s, 200 connections that misbehave on
// purpose (silent, half a hello, a large length with one byte behind it, a NUL
// after the envelope, requests never read, a viewer that never reads, connect
// and close) beside a brain that streams 32 MiB sessions, one after the other.
// Every stream must arrive whole and in order with "exit" after it, and the
// broker, in a process of its own, must stay under 256 MiB of resident memory.
// Loopback only; it stops by itself.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mox/platform/base64.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/testkit/broker_process.hpp"
#include "mox/testkit/frame_client.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/testkit/temp_home.hpp"
#include "mox/wire/codec.hpp"
#include "mox/wire/transport.hpp"
#include "pattern.hpp"
#include "program.hpp"

namespace mox::programs {
// The path of bench_child in this build.
extern const char* const bench_child;
}  // namespace mox::programs

namespace mox::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace codec = wire::codec;
namespace fd_io = platform::fd_io;
namespace frame = wire::frame;
namespace transport = wire::transport;
using wire::client::FrameClient;

constexpr std::size_t kHostile = 200;
constexpr auto kDuration = 20s;
constexpr std::uint64_t kStreamBytes = 32u << 20;
constexpr std::size_t kMemoryBound = 256u << 20;

std::string with_length(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         std::string(body);
}

// Gives up after a few seconds: the broker need not read what a peer sends.
bool put(int fd, std::string_view bytes) {
  return fd_io::write_all_until(fd, fd_io::bytes_of(bytes), Clock::now() + 3s).has_value();
}

std::string hello_frame() {
  return *codec::encode_frame(
      frame::Envelope::make("hello", record::to_json(frame::Hello::make(frame::Role::Brain))));
}

// Holds the connection until the broker closes it or a while has passed.
void hold(int fd, Clock::time_point until) {
  std::array<std::byte, 65536> sink;
  while (Clock::now() < until) {
    auto ready = fd_io::wait_readable(fd, 200ms);
    if (!ready) return;
    if (*ready) {
      auto n = fd_io::read_some(fd, sink);
      if (!n || *n == 0) return;
    }
  }
}

// One hostile peer: a kind of misbehaviour, again and again until `end`.
void misbehave(std::size_t kind, const std::string& pipe, std::atomic<std::uint64_t>& session,
               std::atomic<std::uint64_t>& opened, Clock::time_point end) {
  while (Clock::now() < end) {
    auto stream = transport::connect(pipe);
    if (!stream) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    opened.fetch_add(1);
    const int fd = stream->fd();
    const auto until = std::min(end, Clock::now() + 3s);
    switch (kind % 7) {
      case 0:  // silent
        hold(fd, until);
        break;
      case 1:  // half a hello, a byte at a time
        for (char byte : hello_frame().substr(0, 40)) {
          if (!put(fd, std::string_view(&byte, 1))) break;
          std::this_thread::sleep_for(100ms);
        }
        break;
      case 2:  // a large length, one byte behind it
        // A refused put means the broker closed on us, which the hold sees as well.
        if (put(fd, hello_frame())) (void)put(fd, std::string_view("\1\0\0\0{", 5));
        hold(fd, until);
        break;
      case 3:  // a NUL after the envelope, then another frame in the same body
        // A refused put means the broker closed on us, which the hold sees as well.
        if (put(fd, hello_frame()))
          (void)put(fd, with_length(std::string(R"({"protocol_version":1,"kind":"sessions"})") +
                                    std::string("\0", 1) + R"({"kind":"x"})"));
        hold(fd, until);
        break;
      case 4:  // requests whose replies are never read
        if (put(fd, hello_frame())) {
          const std::string request =
              *codec::encode_frame(frame::Envelope::make("sessions", nullptr));
          for (int i = 0; i < 2000 && put(fd, request); ++i) {
          }
        }
        break;
      case 5:  // a viewer that never reads
        // A refused put means the broker closed on us; the turn is waited out all the same.
        if (put(fd, hello_frame()))
          (void)put(fd,
                    *codec::encode_frame(frame::Envelope::make(
                        "subscribe", record::to_json(wire::client::subscribe_request(
                                         session.load(), 0, wire::net::AttachIntent::Viewer)))));
        std::this_thread::sleep_for(until - Clock::now());
        break;
      default:  // connect and close
        break;
    }
  }
}

struct StreamRun {
  bool intact = false;
  std::uint64_t bytes = 0;
};

// One session writing kStreamBytes, read by its controller: every byte in
// order, sequence numbers without a gap, and "exit" only after the last byte.
StreamRun stream_once(const std::string& pipe, std::atomic<std::uint64_t>& current) {
  FrameClient client(pipe, frame::Role::Brain, 30s);
  const auto id =
      wire::client::spawn(client, programs::bench_child, {"write", std::to_string(kStreamBytes)});
  StreamRun run;
  if (!id) return run;
  current = *id;
  PatternCheck check;
  std::uint64_t next_seq = 0;
  bool in_order = true;
  bool went = false;
  const std::uint64_t expected = expected_pty_bytes(kStreamBytes);
  while (auto body = client.next_body()) {
    const std::string_view kind = wire::client::kind_of(*body);
    if (kind == "exit") break;
    if (kind != "output") continue;
    const auto seq = wire::client::u64_field(*body, "seq");
    in_order = in_order && seq == next_seq;
    next_seq = seq.value_or(0) + 1;
    auto bytes = platform::base64::decode(wire::client::text_field(*body, "data_b64"));
    if (!bytes) return run;
    check.feed(*bytes);
    if (!went && check.bytes() >= kReadyOnPty.size()) {
      client.send_record("input", wire::client::input_request(*id, "\n"));
      went = true;
    }
  }
  run.bytes = check.bytes();
  run.intact = in_order && check.intact() && check.bytes() == expected;
  return run;
}

int run() {
  testkit::TempHome home;
  testkit::BrokerProcess broker(home);
  const std::size_t start_memory = broker.resident_bytes();
  std::atomic<std::size_t> peak{start_memory};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak.load(), broker.resident_bytes());
      std::this_thread::sleep_for(20ms);
    }
  });

  const auto end = Clock::now() + kDuration;
  std::atomic<std::uint64_t> session{0};
  std::atomic<std::uint64_t> opened{0};
  std::vector<std::thread> hostile;
  for (std::size_t i = 0; i < kHostile; ++i)
    hostile.emplace_back([&, i] { misbehave(i, broker.pipe(), session, opened, end); });

  int streams = 0;
  int intact = 0;
  do {
    const StreamRun stream = stream_once(broker.pipe(), session);
    ++streams;
    if (stream.intact) ++intact;
  } while (Clock::now() < end);
  for (auto& thread : hostile) thread.join();
  done = true;
  watch.join();

  const bool alive = broker.alive();
  const bool bounded = peak < kMemoryBound;
  fmt::print(
      "hostile load: {} connections by {} peers over {} s; {} of {} streams of {} MiB whole and "
      "in order before their exit; broker resident memory {:.1f} MiB at the start, {:.1f} MiB at "
      "most (bound {} MiB); broker {}\n",
      opened.load(), kHostile, kDuration.count(), intact, streams, kStreamBytes >> 20,
      start_memory / 1048576.0, peak / 1048576.0, kMemoryBound >> 20, alive ? "alive" : "gone");
  return alive && bounded && intact == streams ? 0 : 1;
}

}  // namespace
}  // namespace mox::bench

int main(int argc, char** argv) {
  mox::bench::start_program();
  mox::bench::no_options("broker_load", argc, argv);
  const mox::testkit::PipeFolder pipes;
  return mox::bench::run();
}
