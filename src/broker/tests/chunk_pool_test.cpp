#include "chunk_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "mox/platform/huge_pages.hpp"

namespace mox::broker {
namespace {

constexpr std::size_t kPerBlock = platform::huge_pages::kBlockBytes / kChunkBufferBytes;

// The backlogs of many sessions come and go: the memory of the blocks they
// emptied goes back to the system, but for a few kept for the next ones.
TEST(ChunkPool, EmptiedBlocksGoBackButForAFewKept) {
  ChunkPool pool;
  std::vector<std::uint8_t*> taken;
  for (std::size_t i = 0; i < 40 * kPerBlock; ++i) taken.push_back(pool.take());
  EXPECT_EQ(pool.blocks(), 40u);
  // Every buffer is one of its own, whole, within one block.
  std::sort(taken.begin(), taken.end());
  for (std::size_t i = 1; i < taken.size(); ++i)
    ASSERT_GE(taken[i] - taken[i - 1], static_cast<std::ptrdiff_t>(kChunkBufferBytes));
  for (auto* buffer : taken) pool.give_back(buffer);
  EXPECT_EQ(pool.blocks(), ChunkPool::kKeptEmptyBlocks);
  // The kept blocks serve again before any new one is mapped.
  taken.clear();
  for (std::size_t i = 0; i < ChunkPool::kKeptEmptyBlocks * kPerBlock; ++i)
    taken.push_back(pool.take());
  EXPECT_EQ(pool.blocks(), ChunkPool::kKeptEmptyBlocks);
  for (auto* buffer : taken) pool.give_back(buffer);
}

// An interactive session's small chunks keep their own size: a backlog of them
// in buffers of 8 KiB each would hold 32 MiB for a few KiB of output.
TEST(ChunkPool, OnlyChunksThatFillMostOfABufferTakeOne) {
  const std::size_t before = ChunkPool::shared().buffers_out();
  std::vector<std::unique_ptr<ChunkBytes>> chunks;
  const std::vector<std::uint8_t> half(kChunkBufferBytes / 2, 'x');
  for (int i = 0; i < 100; ++i) chunks.push_back(std::make_unique<ChunkBytes>(half));
  EXPECT_EQ(ChunkPool::shared().buffers_out(), before);
  const std::vector<std::uint8_t> most(kChunkBufferBytes / 2 + 1, 'x');
  for (int i = 0; i < 100; ++i) chunks.push_back(std::make_unique<ChunkBytes>(most));
  EXPECT_EQ(ChunkPool::shared().buffers_out(), before + 100);
}

}  // namespace
}  // namespace mox::broker
