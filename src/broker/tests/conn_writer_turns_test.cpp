#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <latch>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "conn_writer.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/testkit/socket_pair.hpp"
#include "mox/wire/codec.hpp"
#include "mox/wire/msg.hpp"

// The writers of one connection whose peer reads slowly: they take turns,
// the peer's reading counts as progress while they wait for room, and a
// writer that waits learns soon that its frames are no longer wanted.
namespace mox::broker {
namespace {

namespace codec = wire::codec;
namespace msg = wire::msg;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<FrameBytes> frames_of_session(std::uint64_t session, std::size_t count,
                                          std::size_t size) {
  std::vector<FrameBytes> frames;
  for (std::size_t seq = 0; seq < count; ++seq)
    frames.push_back(encode_frame(
        msg::build_output_envelope(session, seq, std::vector<std::uint8_t>(size, 'a'))));
  return frames;
}

int send_buffer(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length);
  return size;
}

// Reads in small pieces at about `bytes_per_second` until the far end
// closes or `done` is set.
void read_steadily(int fd, double bytes_per_second, std::string& into,
                   const std::atomic<bool>& done) {
  const auto start = Clock::now();
  std::string piece(2048, '\0');
  while (!done) {
    auto n = platform::fd_io::read_some(fd, std::as_writable_bytes(std::span(piece)));
    if (!n || *n == 0) return;
    into.append(piece, 0, *n);
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(into.size()) / bytes_per_second)));
  }
}

// Three writers with far more than the socket holds: while all of them still
// have frames, none writes more in a row than one socket's worth and the
// frame on its way, and each one's frames arrive whole and in order. The peer
// starts reading once all three are in line, and then takes one frame every
// few milliseconds, never faster to catch up: a peer that drains the socket
// as fast as a writer fills it would rightly let that writer run on.
TEST(ConnWriterTurns, WritersOfASlowPeerTakeTurnsBetweenFrames) {
  constexpr std::size_t kWriters = 3;
  constexpr std::size_t kFrames = 48;
  constexpr std::size_t kBytes = 2000;
  testkit::SocketPair pair;
  const int small = 16 * 1024;
  ASSERT_EQ(::setsockopt(pair.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const int buffer = send_buffer(pair.a.get());
  ConnWriter writer(platform::local_socket::Stream(std::move(pair.a)));
  std::latch writers_started(kWriters);

  std::vector<msg::OutputEvent> received;
  std::thread reader([&, fd = pair.b.get()] {
    writers_started.wait();
    // Time for the last of them to join the line behind the one that filled
    // the socket.
    std::this_thread::sleep_for(300ms);
    while (auto envelope = codec::read_frame(fd)) {
      received.push_back(*record::read<msg::OutputEvent>(envelope->payload));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::thread> writers;
  for (std::uint64_t session = 1; session <= kWriters; ++session)
    writers.emplace_back([&, session] {
      const auto frames = frames_of_session(session, kFrames, kBytes);
      writers_started.arrive_and_wait();
      std::size_t whole = 0;
      EXPECT_TRUE(writer.write_frames(frames, whole));
      EXPECT_EQ(whole, frames.size());
    });
  for (auto& each : writers) each.join();
  writer.shut_down();
  reader.join();

  std::map<std::uint64_t, std::uint64_t> next_seq;
  std::size_t longest_run = 0;
  std::size_t run = 0;
  std::uint64_t last_session = 0;
  for (const auto& output : received) {
    EXPECT_EQ(output.seq, next_seq[output.session_id]++) << "session " << output.session_id;
    run = output.session_id == last_session ? run + 1 : 1;
    last_session = output.session_id;
    // A run counts while another writer still had frames to write.
    const auto others_waiting = [&] {
      for (std::uint64_t session = 1; session <= kWriters; ++session)
        if (session != output.session_id && next_seq[session] < kFrames) return true;
      return false;
    };
    if (others_waiting()) longest_run = std::max(longest_run, run);
  }
  for (std::uint64_t session = 1; session <= kWriters; ++session)
    EXPECT_EQ(next_seq[session], kFrames);
  const std::size_t frame_bytes = frames_of_session(1, 1, kBytes).front()->size();
  EXPECT_LE(longest_run * frame_bytes, static_cast<std::size_t>(buffer) + 2 * frame_bytes)
      << longest_run << " frames of one writer in a row, a socket holds " << buffer << " bytes";
}

// A peer that takes a little at a time makes room only a buffer at a time,
// and the socket says it has room only once most of it was read: progress
// comes from what it reads while the writer waits.
TEST(ConnWriterTurns, APeerThatReadsSlowlyGetsOnWhileTheWriterWaits) {
  testkit::SocketPair pair;
  ConnWriter writer(platform::local_socket::Stream(std::move(pair.a)));
  const auto frames = frames_of_session(1, 100, 8000);

  std::string received;
  std::atomic<bool> done = false;
  std::thread reader([&, fd = pair.b.get()] { read_steadily(fd, 80e3, received, done); });
  auto writing = std::async(std::launch::async, [&] {
    std::size_t whole = 0;
    return writer.write_frames(frames, whole).has_value();
  });
  Clock::duration longest_without{};
  auto last = writer.last_progress();
  const auto until = Clock::now() + 4s;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    const auto progress = writer.last_progress();
    if (progress != last) last = progress;
    longest_without = std::max(longest_without, Clock::now() - last);
  }
  done = true;
  writer.shut_down();
  EXPECT_FALSE(writing.get());
  reader.join();
  EXPECT_LT(longest_without, 1s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(longest_without).count()
      << " ms without progress";
}

// How long a writer of three small frames, waiting on `writer`, takes to stop
// once they are no longer wanted; none when it wrote some or did not stop.
std::optional<Clock::duration> stop_once_unwanted(ConnWriter& writer) {
  std::atomic<bool> wanted = true;
  const ConnWriter::StillWanted still_wanted = [&] { return wanted.load(); };
  const ConnWriter::SentHook on_sent = [](std::size_t) {};
  auto waiting = std::async(std::launch::async, [&] {
    std::size_t whole = 0;
    const auto frames = frames_of_session(1, 3, 100);
    auto written = writer.write_frames_if(frames, whole, still_wanted, on_sent);
    return written.has_value() && !*written && whole == 0;
  });
  std::this_thread::sleep_for(300ms);
  const auto told = Clock::now();
  wanted = false;
  if (!waiting.get()) return std::nullopt;
  return Clock::now() - told;
}

// A writer that waits, for its turn behind a writer stuck halfway through a
// frame or for room between two frames, stops within a look or two of its
// frames becoming unwanted, having written none of them.
TEST(ConnWriterTurns, AWaitingWriterStopsSoonOnceItsFramesAreUnwanted) {
  constexpr auto kSoon = 2 * ConnWriter::kLookEvery + 100ms;
  {
    testkit::SocketPair pair;
    ConnWriter writer(platform::local_socket::Stream(std::move(pair.a)));
    const std::string large(4 << 20, 'x');
    auto head =
        std::async(std::launch::async, [&] { return writer.write_frame(large).has_value(); });
    std::this_thread::sleep_for(100ms);
    const auto took = stop_once_unwanted(writer);
    ASSERT_TRUE(took) << "waiting in line";
    EXPECT_LT(*took, kSoon) << "waiting in line";
    writer.shut_down();
    EXPECT_FALSE(head.get());
  }
  {
    testkit::SocketPair pair;
    const platform::local_socket::Stream stream{std::move(pair.a)};
    ConnWriter writer(stream);
    // Filled up to the last byte, so that no frame can start.
    const std::string block(4096, 'f');
    for (std::size_t size : {block.size(), std::size_t{1}})
      while (::send(stream.fd(), block.data(), size, MSG_DONTWAIT) > 0) {
      }
    const auto took = stop_once_unwanted(writer);
    ASSERT_TRUE(took) << "waiting for room";
    EXPECT_LT(*took, kSoon) << "waiting for room";
    EXPECT_FALSE(writer.broken());
  }
}

}  // namespace
}  // namespace mox::broker
