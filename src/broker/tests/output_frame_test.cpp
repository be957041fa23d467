#include "output_frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "mox/wire/msg.hpp"

namespace mox::broker {

namespace msg = wire::msg;

namespace {

std::vector<std::uint8_t> random_bytes(std::size_t size, std::mt19937& rng) {
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// The hot path must put on the wire exactly what the generic envelope path
// does, for every length remainder and for numbers of any width.
TEST(OutputFrame, SameBytesAsTheEnvelopePath) {
  std::mt19937 rng(7);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (const std::size_t size : {0, 1, 2, 3, 4, 5, 4095, 4096, 8192, 100000}) {
    const auto bytes = random_bytes(size, rng);
    for (const auto& [session, seq] :
         {std::pair<std::uint64_t, std::uint64_t>{1, 0}, {max, max}, {42, 123456789}}) {
      const FrameBytes expected = encode_frame(msg::build_output_envelope(session, seq, bytes));
      EXPECT_EQ(*encode_output_frame(session, seq, std::span<const std::uint8_t>(bytes)), *expected)
          << "size " << size << " seq " << seq;
    }
  }
}

TEST(OutputFrame, ACopiedChunkKeepsItsOwnBytes) {
  std::vector<std::uint8_t> bytes{'a', 'b', 'c', 'd'};
  const Chunk chunk = copy_chunk(bytes);
  bytes[0] = 'z';
  EXPECT_TRUE(std::ranges::equal(chunk->bytes(), std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}));
}

}  // namespace
}  // namespace mox::broker
