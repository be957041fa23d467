#include "mox/platform/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace mox::platform::huge_pages {

void* map_block() {
  // Twice the size, so that an aligned block lies inside; the rest goes back.
  const std::size_t span = 2 * kBlockBytes;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kBlockBytes - 1) & ~(kBlockBytes - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (const std::uintptr_t end = start + span; end > aligned + kBlockBytes)
    ::munmap(reinterpret_cast<void*>(aligned + kBlockBytes), end - aligned - kBlockBytes);
  auto* block = reinterpret_cast<void*>(aligned);
  // Only advice: without huge pages the block is made of ordinary ones.
  (void)::madvise(block, kBlockBytes, MADV_HUGEPAGE);
  return block;
}

void unmap_block(void* block) { ::munmap(block, kBlockBytes); }

}  // namespace mox::platform::huge_pages
