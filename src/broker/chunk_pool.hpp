#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"

// Output chunks live in buffers of one size, cut from huge-page blocks and
// given back when the last holder lets go: a session's backlog fills memory
// that earlier chunks used rather than fresh heap, and a fresh block costs one
// page fault instead of one per page. A few empty blocks are kept for the next
// session; the others go back to the system.
namespace mox::broker {

inline constexpr std::size_t kChunkBufferBytes = 8192;

class ChunkPool {
 public:
  static constexpr std::size_t kKeptEmptyBlocks = 16;

  // A buffer of kChunkBufferBytes; null when the system gives no memory.
  std::uint8_t* take();
  void give_back(std::uint8_t* buffer);
  // Blocks mapped now, empty ones included.
  std::size_t blocks() const;
  // Buffers handed out and not given back.
  std::size_t buffers_out() const;

  static ChunkPool& shared();

 private:
  struct Block {
    std::uint8_t* base = nullptr;
    std::vector<std::uint16_t> free;  // indices of the buffers not handed out
  };

  mutable platform::Mutex mutex_;
  std::map<std::uintptr_t, Block> blocks_ MOX_GUARDED_BY(mutex_);  // by base address
  std::vector<Block*> with_room_ MOX_GUARDED_BY(mutex_);
  std::size_t empty_blocks_ MOX_GUARDED_BY(mutex_) = 0;
  std::size_t buffers_out_ MOX_GUARDED_BY(mutex_) = 0;
};

// The bytes of one output chunk, copied into a pool buffer when they fill
// more than half of one (else onto the heap) and given back when dropped.
class ChunkBytes {
 public:
  explicit ChunkBytes(std::span<const std::uint8_t> bytes);
  ChunkBytes(const ChunkBytes&) = delete;
  ChunkBytes& operator=(const ChunkBytes&) = delete;
  ~ChunkBytes();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const { return bytes(); }

 private:
  std::uint8_t* data_;
  std::size_t size_;
  bool pooled_;
};

}  // namespace mox::broker
