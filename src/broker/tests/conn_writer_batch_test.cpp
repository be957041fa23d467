/*
 * Drives batch writes of a ConnWriter over a socket pair against three peers: one that reads
 * slowly, one already closed and one that reads nothing until the write has given up. Each test
 * hands one end to the writer and keeps the other as the peer. The count that write_frames reports
 * is then checked against what was sent or what the peer can still decode.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "conn_writer.hpp"
#include "mox/testkit/socket_pair.hpp"
#include "mox/wire/codec.hpp"
#include "mox/wire/msg.hpp"

namespace mox::broker {

namespace codec = wire::codec;
namespace msg = wire::msg;

namespace {

using namespace std::chrono_literals;

// Frame i carries sequence number i, so a lost, repeated or reordered frame shows in the numbers
// alone.
std::vector<FrameBytes> numbered_frames(std::size_t count, std::size_t size) {
  std::vector<FrameBytes> frames;
  for (std::size_t i = 0; i < count; ++i)
    frames.push_back(
        encode_frame(msg::build_output_envelope(1, i, std::vector<std::uint8_t>(size, 'a'))));
  return frames;
}

// More frames than one system call takes, through a small socket buffer read
// slowly: every frame arrives whole and in order, and all count as written.
TEST(ConnWriterBatch, ManyFramesThroughASmallBufferArriveWholeAndInOrder) {
  testkit::SocketPair pair;
  // The buffer is shrunk before the move below, while pair.a still owns the descriptor.
  const int small = 4096;
  ::setsockopt(pair.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ConnWriter writer(platform::local_socket::Stream(std::move(pair.a)));
  const auto frames = numbered_frames(200, 3000);

  std::vector<std::uint64_t> seqs;
  std::thread reader([&, fd = pair.b.get()] {
    while (seqs.size() < frames.size()) {
      auto envelope = codec::read_frame(fd);
      if (!envelope) return;
      seqs.push_back(record::read<msg::OutputEvent>(envelope->payload)->seq);
      if (seqs.size() % 50 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::size_t whole = 0;
  EXPECT_TRUE(writer.write_frames(frames, whole));
  // The reader fills seqs without a lock, so it must finish before the checks look at them.
  reader.join();
  EXPECT_EQ(whole, frames.size());
  ASSERT_EQ(seqs.size(), frames.size());
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i);
}

TEST(ConnWriterBatch, AClosedPeerFailsAndCountsNothingAfterTheFailure) {
  testkit::SocketPair pair;
  ConnWriter writer(platform::local_socket::Stream(std::move(pair.a)));
  pair.b.reset();
  // Starts nonzero so that the 0 expected below must come from write_frames itself.
  std::size_t whole = 7;
  EXPECT_FALSE(writer.write_frames(numbered_frames(3, 10), whole));
  EXPECT_EQ(whole, 0u);
  EXPECT_TRUE(writer.broken());
}

// A peer that stops reading part-way: the frames it could take count, the
// rest fail once the stall limit passes.
TEST(ConnWriterBatch, AStalledPeerCountsOnlyTheFramesThatWentOutWhole) {
  testkit::SocketPair pair;
  const int small = 4096;
  ::setsockopt(pair.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ConnWriter writer(platform::local_socket::Stream(std::move(pair.a)), 50ms);
  // About 500,000 payload bytes against a 4096-byte buffer request, so the batch cannot fit while
  // nobody reads.
  const auto frames = numbered_frames(500, 1000);
  std::size_t whole = 0;
  EXPECT_FALSE(writer.write_frames(frames, whole));
  EXPECT_GT(whole, 0u);
  EXPECT_LT(whole, frames.size());

  std::size_t readable = 0;
  while (auto envelope = codec::read_frame(pair.b.get())) ++readable;
  EXPECT_GE(readable, whole);
  EXPECT_LE(readable, whole + 1);
}

}  // namespace
}  // namespace mox::broker
