#include "chunk_pool.hpp"

#include <algorithm>
#include <cstring>

#include "mox/platform/huge_pages.hpp"

namespace mox::broker {
namespace {

namespace huge_pages = platform::huge_pages;

constexpr std::size_t kBuffersPerBlock = huge_pages::kBlockBytes / kChunkBufferBytes;

std::uintptr_t block_of(const std::uint8_t* buffer) {
  return reinterpret_cast<std::uintptr_t>(buffer) & ~(huge_pages::kBlockBytes - 1);
}

// A buffer is for a chunk of a streaming child, which fills most of it. The
// small chunks of an interactive one stay on the heap at their own size: a
// backlog of them would otherwise hold 8 KiB each.
bool fits_a_buffer(std::size_t size) {
  return size > kChunkBufferBytes / 2 && size <= kChunkBufferBytes;
}

}  // namespace

std::uint8_t* ChunkPool::take() {
  platform::LockGuard lock(mutex_);
  if (with_room_.empty()) {
    auto* base = static_cast<std::uint8_t*>(huge_pages::map_block());
    if (base == nullptr) return nullptr;
    Block& block = blocks_[reinterpret_cast<std::uintptr_t>(base)];
    block.base = base;
    // Handed out from the start of the block, so a small backlog touches few pages.
    for (std::size_t i = kBuffersPerBlock; i-- > 0;)
      block.free.push_back(static_cast<std::uint16_t>(i));
    with_room_.push_back(&block);
    ++empty_blocks_;
  }
  Block& block = *with_room_.back();
  if (block.free.size() == kBuffersPerBlock) --empty_blocks_;
  const std::uint16_t index = block.free.back();
  block.free.pop_back();
  if (block.free.empty()) with_room_.pop_back();
  ++buffers_out_;
  return block.base + std::size_t{index} * kChunkBufferBytes;
}

void ChunkPool::give_back(std::uint8_t* buffer) {
  platform::LockGuard lock(mutex_);
  const auto found = blocks_.find(block_of(buffer));
  Block& block = found->second;
  --buffers_out_;
  block.free.push_back(static_cast<std::uint16_t>(static_cast<std::size_t>(buffer - block.base) /
                                                  kChunkBufferBytes));
  if (block.free.size() == 1) with_room_.push_back(&block);
  if (block.free.size() < kBuffersPerBlock) return;
  if (empty_blocks_ < kKeptEmptyBlocks) {
    ++empty_blocks_;
    return;
  }
  std::erase(with_room_, &block);
  huge_pages::unmap_block(block.base);
  blocks_.erase(found);
}

std::size_t ChunkPool::blocks() const {
  platform::LockGuard lock(mutex_);
  return blocks_.size();
}

std::size_t ChunkPool::buffers_out() const {
  platform::LockGuard lock(mutex_);
  return buffers_out_;
}

ChunkPool& ChunkPool::shared() {
  // Never destroyed: detached writer threads may give buffers back while the process exits.
  static auto* pool = new ChunkPool;
  return *pool;
}

ChunkBytes::ChunkBytes(std::span<const std::uint8_t> bytes)
    : data_(fits_a_buffer(bytes.size()) ? ChunkPool::shared().take() : nullptr),
      size_(bytes.size()),
      pooled_(data_ != nullptr) {
  if (!pooled_) data_ = new std::uint8_t[std::max<std::size_t>(size_, 1)];
  std::memcpy(data_, bytes.data(), size_);
}

ChunkBytes::~ChunkBytes() {
  if (pooled_)
    ChunkPool::shared().give_back(data_);
  else
    delete[] data_;
}

}  // namespace mox::broker
